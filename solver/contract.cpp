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
    int p, q;          // variables of the smaller graph
    bool submodular;   // head of the forward arc in the first copy
    REAL forward, reverse;
};

}  // namespace

template <typename REAL>
void QpboSolver<REAL>::contract_graph(int* mapping) {
    const int n = GetNodeNum();
    int nodeNumNew = 1;

    // Number the survivors; the seed label rides in the low bit until the
    // new nodes exist.
    for (int k = 0; k < n; ++k) {
        if (mapping[k] < 0) mapping[k] = 2 * nodeNumNew++ + static_cast<int>(nodes[0][k].seed_label);
        else if (mapping[k] >= 2) mapping[k] = -mapping[k];
    }
    QPBO_REQUIRE(nodes[0] + nodeNumNew <= node_max[0]);

    // The smaller graph sums both copies: a new node's load is at most the
    // loads of the old node and its mate together. The improvement move and
    // the weak-persistency terms on it need that load within (max - 3) / 2;
    // beyond it nothing sound is left to build, and probing gives up.
    if constexpr (Headroom<REAL>::checked) {
        typedef WideOf<REAL> W;
        const W room = (real_max<REAL>() - 3) / 2;
        for (int k = 0; k < n; ++k) {
            if (mapping[k] < 2) continue;
            Node* i = &nodes[0][k];
            const W l = stage == 1 ? node_load(*this, i) + node_load(*this, GetMate0(i)) : 2 * node_load(*this, i);
            if (l > room) fatal("Probe can't fix nodes - overflow likely.");
        }
    }

    // Unary terms of the survivors, in new numbering.
    ScopedBlock<REAL> unary;
    unary.allocate(std::size_t(nodeNumNew), error_callback);
    unary[0] = 0;
    for (int k = 0; k < n; ++k) {
        if (mapping[k] < 2) continue;
        Node* i = &nodes[0][k];
        unary[mapping[k] / 2] = stage == 1 ? i->tr_cap - GetMate0(i)->tr_cap : 2 * i->tr_cap;
    }

    // The live edge slots. A slot dissolved during the pass reads as free.
    const int slots = GetEdgeCapacity();
    int live = 0;
    for (int e = 0; e < slots; ++e)
        if (arcs[0][2 * e].sister) ++live;
    ScopedBlock<CarriedEdge<REAL>> edges;
    if (live > 0) edges.allocate(std::size_t(live), error_callback);
    int m = 0;
    for (int e = 0; e < slots; ++e) {
        Arc* first = &arcs[0][2 * e];
        if (!first->sister) continue;
        Arc* a0 = first;
        if (!IsNode0(head_of(sister_of(a0)))) a0 = &arcs[1][2 * e + 1];  // leaves a first copy
        Arc* s0 = sister_of(a0);
        Node* tail = head_of(s0);
        Node* head = head_of(a0);
        const int i_index = mapping[node_index(tail)] / 2;
        const int j_index = mapping[node_index(head)] / 2;
        QPBO_REQUIRE(i_index > 0 && i_index < nodeNumNew);
        QPBO_REQUIRE(j_index > 0 && j_index < nodeNumNew);
        CarriedEdge<REAL>& c = edges[m++];
        c.p = i_index;
        c.q = j_index;
        c.submodular = IsNode0(head);
        if (stage == 1) {
            Arc* a1 = GetArcMate(a0);
            Arc* s1 = sister_of(a1);
            c.forward = a0->r_cap + a1->r_cap;
            c.reverse = s0->r_cap + s1->r_cap;
        } else {
            c.forward = 2 * a0->r_cap;
            c.reverse = 2 * s0->r_cap;
        }
    }

    Clear();
    CreateNodes(nodeNumNew);
    AddUnary(0, 0, 1);

    // Carry the seed labels over and drop them from the entries.
    for (int k = 0; k < n; ++k) {
        if (mapping[k] < 2) continue;
        Node* v = &nodes[0][mapping[k] / 2];
        const int bit = mapping[k] & 1;
        v->label = bit;
        v->seed_label = static_cast<unsigned>(bit);
        mapping[k] &= ~1;
    }

    // Resolve the chains of merges: -(2(t+1) + s) means "t exclusive-or s".
    for (int k = 0; k < n; ++k) {
        if (mapping[k] >= 0) continue;
        int p = 0, t = k;
        do {
            p = (p - mapping[t]) % 2;
            t = -mapping[t] / 2 - 1;
        } while (mapping[t] < 0);
        const int R = mapping[t];
        const int L[2] = {p == 0 ? R : R ^ 1, p == 0 ? R ^ 1 : R};
        p = 0;
        t = k;
        do {
            const int old = mapping[t];
            mapping[t] = L[p];
            p = (p - old) % 2;
            t = -old / 2 - 1;
        } while (mapping[t] < 0);
    }

    for (int v = 1; v < nodeNumNew; ++v) AddUnary(v, 0, unary[v]);
    for (int k = 0; k < m; ++k) {
        const CarriedEdge<REAL>& c = edges[k];
        if (c.submodular) AddPairwise(c.p, c.q, 0, c.forward, c.reverse, 0);
        else AddPairwise(c.p, c.q, c.forward, 0, 0, c.reverse);
    }
    // The smaller graph keeps the energy up to a constant; the constant
    // itself is not carried (the non-submodular form's E00 just added is part
    // of the encoding, not of the energy).
    const_energy = 0;
}

#define QPBO_INSTANTIATE(R) template void QpboSolver<R>::contract_graph(int*);
QPBO_FOR_EACH_REAL(QPBO_INSTANTIATE)

}  // namespace qpbo
