// Test helpers for probing and contraction: the value of a labelling read off
// a solver's current network, and brute force over it. Only the public fields
// of the solver are read; nothing is changed.
//
// network_energy(q, x) is the cut value of labelling x (the complement copies
// take 1 - x) on the live network: sum of tr_cap * label over the nodes and
// r_cap over the arcs from a node labelled 0 to a node labelled 1. In stage 0
// it equals the stored energy up to a constant; in stage 1 it is twice the
// energy up to a constant. A max-flow run changes it by a constant only.
// Variables marked is_removed (fixed or merged by probing) are left out: what
// they carried has been handed to their neighbours or representatives.
#pragma once

#include <cstdint>
#include <vector>

#include "support/solver_internals.h"

namespace qpbo_test {

template <typename REAL>
long double network_energy(const qpbo::SolverInternals<REAL>& q, const std::vector<int>& x) {
    typedef typename qpbo::SolverInternals<REAL>::Node Node;
    typedef typename qpbo::SolverInternals<REAL>::Arc Arc;
    const int arrays = q.stage == 1 ? 2 : 1;
    auto lab = [&](const Node* u) {
        const int v = x[std::size_t(q.node_index(u))] == 1 ? 1 : 0;
        return q.IsNode0(u) ? v : 1 - v;
    };
    long double e = 0;
    for (int k = 0; k < arrays; ++k)
        for (const Node* u = q.nodes[k]; u < q.nodes[k] + q.node_num; ++u) {
            if (q.nodes[0][q.node_index(u)].is_removed) continue;
            e += static_cast<long double>(u->tr_cap) * lab(u);
        }
    for (int k = 0; k < arrays; ++k)
        for (const Arc* a = q.arcs[k]; a < q.arc_end[k]; ++a) {
            if (!a->sister) continue;
            if (lab(q.head_of(q.sister_of(a))) == 0 && lab(q.head_of(a)) == 1)
                e += static_cast<long double>(a->r_cap);
        }
    return e;
}

// All labellings of minimum network_energy (n = q.GetNodeNum() <= 20).
template <typename REAL>
long double network_minimum(const qpbo::SolverInternals<REAL>& q, std::vector<std::vector<int>>* minimisers) {
    const int n = q.GetNodeNum();
    std::vector<int> x(std::size_t(n), 0);
    long double best = 0;
    for (std::uint32_t code = 0; code < (1u << n); ++code) {
        for (int k = 0; k < n; ++k) x[std::size_t(k)] = (code >> k) & 1;
        const long double e = network_energy(q, x);
        if (code == 0 || e < best) {
            best = e;
            if (minimisers) minimisers->clear();
        }
        if (minimisers && e == best) minimisers->push_back(x);
    }
    return best;
}

// Carries a labelling y of the smaller graph back through a probing mapping:
// entry m means variable m / 2 exclusive-or m % 2; variable 0 is the constant
// standing for label 0.
inline std::vector<int> carry_back(const std::vector<int>& mapping, const std::vector<int>& y) {
    std::vector<int> x(mapping.size());
    for (std::size_t k = 0; k < mapping.size(); ++k) {
        const int m = mapping[k];
        const int base = m / 2 == 0 ? 0 : y[std::size_t(m / 2)];
        x[k] = base ^ (m & 1);
    }
    return x;
}

// Does labelling x agree with every fix (entry 0 or 1) and every merge (two
// variables with entries on the same variable) of the mapping?
inline bool agrees_with_mapping(const std::vector<int>& mapping, const std::vector<int>& x) {
    std::vector<int> value(mapping.size() + 1, -1);
    for (std::size_t k = 0; k < mapping.size(); ++k) {
        const int m = mapping[k];
        const int v = x[k] ^ (m & 1);
        if (m / 2 == 0) {
            if (v != 0) return false;
            continue;
        }
        int& seen = value[std::size_t(m / 2)];
        if (seen < 0) seen = v;
        else if (seen != v) return false;
    }
    return true;
}

// Does one of the labellings agree with all of the mapping at once?
inline bool agrees_with_one_of(const std::vector<int>& mapping, const std::vector<std::vector<int>>& xs) {
    for (const std::vector<int>& x : xs)
        if (agrees_with_mapping(mapping, x)) return true;
    return false;
}

}  // namespace qpbo_test
