// Contraction after a probing pass: the variables still in the graph are
// renumbered, the solver is rebuilt over them with the terms that remain of
// the old graph, and the pass's mapping is turned into the final one. New
// variable 0 is a constant standing for label 0.
//
// The smaller graph carries the residual energy of the old paired graph,
// summed over both copies: a survivor gets the unary term
// (0, tr_cap(copy) - tr_cap(mate)), each live edge slot a pairwise term with
// the residual capacities of both of its pairs. For every labelling that obeys
// the fixes and merges this is twice the old residual energy, up to a
// constant. Everything is read before Clear wipes the arc storage and
// CreateNodes the node records.
#include <cstddef>

#include "solver/headroom.h"
#include "solver/qpbo.h"
#include "solver/scoped_block.h"

namespace qpbo {

void compose_mapping(int n, int* mapping, const int* mapping1) {
    for (int k = 0; k < n; ++k) {
        const int v = mapping[k];
        const int w = mapping1[v / 2];
        mapping[k] = 2 * (w / 2) + ((v + w) % 2);
    }
}

namespace {

template <typename REAL>
struct CarriedEdge {
    int p, q;         // variables of the smaller graph
    bool submodular;  // head of the forward arc in the first copy
    REAL forward, reverse;
};

// Resolves the chains of merges in the mapping: -(2(t+1) + s) means "t
// exclusive-or s"; every entry of a chain ends as the label pair of the
// survivor it leads to.
void resolve_merge_chains(int n, int* mapping) {
    for (int k = 0; k < n; ++k) {
        if (mapping[k] >= 0) continue;
        int p = 0, t = k;
        do {
            p = (p - mapping[t]) % 2;
            t = -mapping[t] / 2 - 1;
        } while (mapping[t] < 0);
        const int root = mapping[t];
        const int pair[2] = {p == 0 ? root : root ^ 1, p == 0 ? root ^ 1 : root};
        p = 0;
        t = k;
        do {
            const int old = mapping[t];
            mapping[t] = pair[p];
            p = (p - old) % 2;
            t = -old / 2 - 1;
        } while (mapping[t] < 0);
    }
}

}  // namespace

// The contraction's read-out of the old graph and the steps that build the
// smaller one from it.
template <typename REAL>
class QpboSolver<REAL>::Contraction {
public:
    Contraction(QpboSolver& solver, int* mapping_out)
        : q(solver), mapping(mapping_out), n(solver.GetNodeNum()) {}

    void run() {
        number_survivors();
        check_headroom();
        read_unary_terms();
        read_edges();
        q.Clear();
        q.CreateNodes(node_num_new);
        q.AddUnary(0, 0, 1);
        carry_seed_labels();
        resolve_merge_chains(n, mapping);
        add_terms();
        // The smaller graph keeps the energy up to a constant; the constant
        // itself is not carried (the non-submodular form's E00 just added is
        // part of the encoding, not of the energy).
        q.const_energy = 0;
    }

private:
    // Numbers the survivors; the seed label rides in the low bit until the
    // new nodes exist.
    void number_survivors() {
        for (int k = 0; k < n; ++k) {
            if (mapping[k] < 0) mapping[k] = 2 * node_num_new++ + static_cast<int>(q.nodes[0][k].seed_label);
            else if (mapping[k] >= 2) mapping[k] = -mapping[k];
        }
        QPBO_REQUIRE(q.nodes[0] + node_num_new <= q.node_max[0]);
    }

    // The smaller graph sums both copies: a new node's load is at most the
    // loads of the old node and its mate together. The improvement move and
    // the weak-persistency terms on it need that load within (max - 3) / 2;
    // beyond it nothing sound is left to build, and probing gives up.
    void check_headroom() const {
        if constexpr (Headroom<REAL>::checked) {
            typedef WideOf<REAL> W;
            const W room = (real_max<REAL>() - 3) / 2;
            for (int k = 0; k < n; ++k) {
                if (mapping[k] < 2) continue;
                Node* i = &q.nodes[0][k];
                const W l =
                    q.stage == 1 ? node_load(q, i) + node_load(q, q.GetMate0(i)) : 2 * node_load(q, i);
                if (l > room) fatal("Probe can't fix nodes - overflow likely.");
            }
        }
    }

    // Unary terms of the survivors, in new numbering.
    void read_unary_terms() {
        unary.allocate(std::size_t(node_num_new), q.error_callback);
        unary[0] = 0;
        for (int k = 0; k < n; ++k) {
            if (mapping[k] < 2) continue;
            Node* i = &q.nodes[0][k];
            unary[mapping[k] / 2] = q.stage == 1 ? i->tr_cap - q.GetMate0(i)->tr_cap : 2 * i->tr_cap;
        }
    }

    // The live edge slots. A slot dissolved during the pass reads as free.
    void read_edges() {
        const int slots = q.arc_unused() / 2;  // no slot above was ever used
        int live = 0;
        for (int e = 0; e < slots; ++e)
            if (q.arcs[0][2 * e].sister) ++live;
        if (live > 0) edges.allocate(std::size_t(live), q.error_callback);
        for (int e = 0; e < slots; ++e) {
            Arc* first = &q.arcs[0][2 * e];
            if (!first->sister) continue;
            Arc* a0 = first;
            if (!q.IsNode0(q.head_of(q.sister_of(a0)))) a0 = &q.arcs[1][2 * e + 1];  // leaves a first copy
            Arc* s0 = q.sister_of(a0);
            Node* head = q.head_of(a0);
            const int i_new = mapping[q.node_index(q.head_of(s0))] / 2;
            const int j_new = mapping[q.node_index(head)] / 2;
            QPBO_REQUIRE(i_new > 0 && i_new < node_num_new);
            QPBO_REQUIRE(j_new > 0 && j_new < node_num_new);
            CarriedEdge<REAL>& c = edges[std::size_t(edge_count++)];
            c.p = i_new;
            c.q = j_new;
            c.submodular = q.IsNode0(head);
            if (q.stage == 1) {
                Arc* a1 = q.GetArcMate(a0);
                Arc* s1 = q.sister_of(a1);
                c.forward = a0->r_cap + a1->r_cap;
                c.reverse = s0->r_cap + s1->r_cap;
            } else {
                c.forward = 2 * a0->r_cap;
                c.reverse = 2 * s0->r_cap;
            }
        }
    }

    // Carries the seed labels over and drops them from the entries.
    void carry_seed_labels() {
        for (int k = 0; k < n; ++k) {
            if (mapping[k] < 2) continue;
            Node* v = &q.nodes[0][mapping[k] / 2];
            const int bit = mapping[k] & 1;
            v->label = bit;
            v->seed_label = static_cast<unsigned>(bit);
            mapping[k] &= ~1;
        }
    }

    void add_terms() {
        for (int v = 1; v < node_num_new; ++v) q.AddUnary(v, 0, unary[std::size_t(v)]);
        for (int k = 0; k < edge_count; ++k) {
            const CarriedEdge<REAL>& c = edges[std::size_t(k)];
            if (c.submodular) q.AddPairwise(c.p, c.q, 0, c.forward, c.reverse, 0);
            else q.AddPairwise(c.p, c.q, c.forward, 0, 0, c.reverse);
        }
    }

    QpboSolver& q;
    int* const mapping;
    const int n;
    int node_num_new = 1;  // variable 0 is the constant
    ScopedBlock<REAL> unary;
    ScopedBlock<CarriedEdge<REAL>> edges;
    int edge_count = 0;
};

template <typename REAL>
void QpboSolver<REAL>::contract_graph(int* mapping) {
    Contraction(*this, mapping).run();
    labelled = true;  // the smaller graph holds the labels it was built with
}

#define QPBO_INSTANTIATE(R) template void QpboSolver<R>::contract_graph(int*);
QPBO_FOR_EACH_REAL(QPBO_INSTANTIATE)

}  // namespace qpbo
