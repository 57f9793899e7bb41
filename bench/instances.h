// Benchmark instances: energies of binary variables generated from a seed, and
// the flow networks that the peers solve for them.
//
// Every family is an energy with E_i(0) = 0 and E_i(1) = t_i, and pairwise
// terms that pay c_ij / c_ji on two of their four labellings:
//   submodular      (E00, E01, E10, E11) = (0, c_ij, c_ji, 0)
//   non-submodular  (E00, E01, E10, E11) = (c_ij, 0, 0, c_ji)
// With these forms the solver stores exactly the capacities below, so the
// network a peer gets is the network our solver solves:
//   - all terms submodular: one network of n nodes; t_i > 0 is an arc from
//     the source, t_i < 0 an arc of -t_i to the sink; term (i, j) is the arc
//     pair i -> j (c_ij), j -> i (c_ji);
//   - some terms non-submodular: the doubled network of 2n nodes, node n + i
//     standing for the complement of i with terminal -t_i; a submodular term
//     gives i -> j, j -> i and (n+j) -> (n+i), (n+i) -> (n+j), a
//     non-submodular one i -> (n+j), (n+j) -> i and j -> (n+i), (n+i) -> j.
// Triple terms (family `triple`) only reach our solver, through the gateway.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct Term {
    std::int32_t i, j;
    std::int32_t cij, cji;
    std::int32_t nonsub;  // 1: (c_ij, 0, 0, c_ji); 0: (0, c_ij, c_ji, 0)
};

struct Triple {
    std::int32_t v[3];
    std::int32_t E[8];  // E000, E001, ..., E111 (row 1 + 4a + 2b + c)
};

struct Energy {
    std::string family;
    int W = 0;                        // grid width (0 for `sparse`)
    int n = 0;                        // variables
    std::vector<std::int32_t> unary;  // t_i = E_i(1) - E_i(0)
    std::vector<Term> terms;
    std::vector<Triple> triples;
    bool any_nonsub = false;
};

// One arc pair u -> v (cuv), v -> u (cvu) of a flow network.
struct ArcPair {
    std::uint32_t u, v;
    std::int32_t cuv, cvu;
};

// The network of an energy (see the top of this file). Node ids 0 .. N-1;
// terminal[v] > 0 is a source arc, < 0 minus a sink arc.
struct Network {
    int N = 0;
    std::vector<std::int32_t> terminal;
    std::vector<ArcPair> pairs;
};

// Families: grid4, grid8, stereo, sparse, nonsub, triple. `size` is W, or
// the node count of `sparse` (edges = 5 x nodes). With `unary_only` the
// pairwise (and triple) terms are left out; the unary terms are the same as
// in the full instance (they come from a stream of their own).
//
// Generated as well: deblur3 and deblur5, binary deblurring of a text-like
// picture under a 3 x 3 or 5 x 5 box blur (all terms non-submodular).
// Read from files: motorcycle-tl and motorcycle-tq, the binary energies of
// alpha-expansion steps for stereo (bench/stereo_energies.py); `size` is the
// step, the file data_path(family, step).
Energy make_energy(const std::string& family, int size, std::uint64_t seed, bool unary_only);

// $QPBO_BENCH_DATA/FAMILY-stepNN.txt
std::string data_path(const std::string& family, int step);

Network make_network(const Energy& e);

// Value of the cut that puts node v on the sink side when seg[v] is 1.
std::int64_t cut_value(const Network& net, const std::vector<unsigned char>& seg);

// Energy of a complete labelling (labels 0/1) of the pairwise energy.
std::int64_t energy_of(const Energy& e, const std::vector<int>& x);

}  // namespace bench
