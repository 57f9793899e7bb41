// Reading the energy back out of the stored network: the terms as they stand
// now (after a max-flow, as the flow has rewritten them), the energy of a
// labelling and a lower bound. Every value is doubled: stage 0 doubles the one
// live copy, stage 1 adds the two copies, so both stages give exact values in
// the integer instances.
#include "solver/qpbo.h"

namespace qpbo {

template <typename REAL>
EdgeId QpboSolver<REAL>::NextEdge(EdgeId e) const {
    const int used = arc_unused() / 2;
    for (int k = e < 0 ? 0 : e + 1; k < used; ++k) {
        if (arcs[0][2 * k].sister) return k;
    }
    return -1;
}

template <typename REAL>
void QpboSolver<REAL>::TwiceUnaryTerm(NodeId i, REAL& E0, REAL& E1) const {
    require_variable("TwiceUnaryTerm", i, node_num);
    E0 = 0;
    if (stage == 0) E1 = 2 * nodes[0][i].tr_cap;
    else E1 = nodes[0][i].tr_cap - nodes[1][i].tr_cap;
}

template <typename REAL>
void QpboSolver<REAL>::TwicePairwiseTerm(EdgeId e, NodeId& i, NodeId& j, REAL& E00, REAL& E01, REAL& E10,
                                         REAL& E11) const {
    if (!(e >= 0 && e < GetEdgeCapacity() && arcs[0][2 * e].sister))
        edge_not_in_use("TwicePairwiseTerm", e, GetEdgeCapacity());
    // The arc of the slot that leaves a node of nodes[0], and its mate. After
    // probing has merged variables the first pair may leave a complement copy;
    // then the mirror pair's reverse arc is the one that leaves nodes[0].
    Arc* a;
    Arc* m;
    if (IsNode0(head_of(&arcs[0][2 * e + 1]))) {
        a = &arcs[0][2 * e];
        m = &arcs[1][2 * e];
    } else {
        a = &arcs[1][2 * e + 1];
        m = &arcs[0][2 * e + 1];
    }
    const Arc* a_rev = sister_of(a);
    i = node_index(head_of(a_rev));
    REAL forward, reverse;
    if (stage == 0) {
        forward = 2 * a->r_cap;
        reverse = 2 * a_rev->r_cap;
    } else {
        forward = a->r_cap + m->r_cap;
        reverse = a_rev->r_cap + sister_of(m)->r_cap;
    }
    const Node* h = head_of(a);
    j = node_index(h);
    if (IsNode0(h)) {
        E00 = 0;
        E01 = forward;
        E10 = reverse;
        E11 = 0;
    } else {
        E00 = forward;
        E01 = 0;
        E10 = 0;
        E11 = reverse;
    }
}

template <typename REAL>
EnergySum<REAL> QpboSolver<REAL>::TwiceEnergy(const int* labels) const {
    EnergySum<REAL> twice = 0;
    add_constant(twice, const_energy);
    add_constant(twice, const_energy);
    REAL E0, E1;
    for (int i = 0; i < GetNodeNum(); ++i) {
        TwiceUnaryTerm(i, E0, E1);
        if (labels[i] == 1) add_constant(twice, E1);
    }
    NodeId i, j;
    REAL term[2][2];
    for (EdgeId e = NextEdge(-1); e >= 0; e = NextEdge(e)) {
        TwicePairwiseTerm(e, i, j, term[0][0], term[0][1], term[1][0], term[1][1]);
        const int x = labels[i] == 1 ? 1 : 0;
        const int y = labels[j] == 1 ? 1 : 0;
        add_constant(twice, term[x][y]);
        add_constant(twice, -EnergySum<REAL>(term[0][0]));
    }
    return twice;
}

template <typename REAL>
EnergySum<REAL> QpboSolver<REAL>::TwiceLabelEnergy(bool use_seed) const {
    // The labels live in the nodes; an unlabelled variable counts as 0.
    auto x_of = [&](NodeId k) -> int {
        const Node& p = nodes[0][k];
        if (use_seed) return static_cast<int>(p.seed_label);
        return p.label < 0 ? 0 : static_cast<int>(p.label);
    };
    EnergySum<REAL> twice = 0;
    add_constant(twice, const_energy);
    add_constant(twice, const_energy);
    REAL E0, E1;
    for (int i = 0; i < GetNodeNum(); ++i) {
        TwiceUnaryTerm(i, E0, E1);
        const int xi = x_of(i);
        QPBO_DEBUG_ASSERT(xi == 0 || xi == 1);
        add_constant(twice, xi ? E1 : E0);
        add_constant(twice, -EnergySum<REAL>(E0));
    }
    NodeId i, j;
    REAL term[2][2];
    for (EdgeId e = NextEdge(-1); e >= 0; e = NextEdge(e)) {
        TwicePairwiseTerm(e, i, j, term[0][0], term[0][1], term[1][0], term[1][1]);
        add_constant(twice, term[x_of(i)][x_of(j)]);
        add_constant(twice, -EnergySum<REAL>(term[0][0]));
    }
    return twice;
}

template <typename REAL>
EnergySum<REAL> QpboSolver<REAL>::TwiceLowerBound() const {
    // Each stored capacity is >= 0, so a term never pays less than its
    // cheaper unary value, and a pairwise term never less than -E00.
    EnergySum<REAL> bound = 0;
    add_constant(bound, const_energy);
    add_constant(bound, const_energy);
    REAL E0, E1;
    for (int i = 0; i < GetNodeNum(); ++i) {
        TwiceUnaryTerm(i, E0, E1);
        if (E0 > E1) {
            add_constant(bound, E1);
            add_constant(bound, -EnergySum<REAL>(E0));
        }
    }
    NodeId i, j;
    REAL E00, E01, E10, E11;
    for (EdgeId e = NextEdge(-1); e >= 0; e = NextEdge(e)) {
        TwicePairwiseTerm(e, i, j, E00, E01, E10, E11);
        add_constant(bound, -EnergySum<REAL>(E00));
    }
    return bound;
}

// Types as macro arguments cannot take parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define QPBO_INSTANTIATE(R)                                                                         \
    template EdgeId QpboSolver<R>::NextEdge(EdgeId) const;                                          \
    template void QpboSolver<R>::TwiceUnaryTerm(NodeId, R&, R&) const;                              \
    template void QpboSolver<R>::TwicePairwiseTerm(EdgeId, NodeId&, NodeId&, R&, R&, R&, R&) const; \
    template EnergySum<R> QpboSolver<R>::TwiceEnergy(const int*) const;                             \
    template EnergySum<R> QpboSolver<R>::TwiceLabelEnergy(bool) const;                              \
    template EnergySum<R> QpboSolver<R>::TwiceLowerBound() const;
// NOLINTEND(bugprone-macro-parentheses)
QPBO_FOR_EACH_REAL(QPBO_INSTANTIATE)

}  // namespace qpbo
