// Energy terms as capacities.
//
// The stored energy of a labelling x is
//   const_energy + sum_i tr_cap(nodes[0][i]) * x_i
//   + sum over submodular edges      cij*[x_i=0,x_j=1] + cji*[x_i=1,x_j=0]
//   + sum over non-submodular edges  cij*([x_i=0,x_j=0] - 1) + cji*[x_i=1,x_j=1]
// A submodular edge runs nodes[0][i] <-> nodes[0][j]; a non-submodular one
// runs nodes[0][i] <-> nodes[1][j] (the complement of j). The "- 1" of the
// non-submodular form makes every rewrite here leave const_energy unchanged
// except for the E00 of a new term. In stage 1 every change is mirrored: a
// node of nodes[1] carries the negated tr_cap change, a mate arc the same
// r_cap change.
//
// No overflow checks are made: callers keep energies within REAL's range.
// const_energy is a sum over all terms, not per variable, and can pass the
// range of an integer REAL on large energies although every capacity fits;
// it is accumulated with wrap-around (add_constant), so it is exact only while
// the true sum fits, and the labels never depend on it.
#include <cstring>
#include <utility>

#include "solver/headroom.h"
#include "solver/qpbo.h"

namespace qpbo {


template <typename REAL>
void QpboSolver<REAL>::decompose_pairwise(REAL A, REAL B, REAL C, REAL D, REAL& ci, REAL& cj,
                                          REAL& cij, REAL& cji) {
    if (B - A < 0) {
        ci = D - B;
        cj = B - A;
        cij = 0;
        cji = (B - A) + (C - D);
    } else if (C - D < 0) {
        ci = C - A;
        cj = D - C;
        cij = (B - A) + (C - D);
        cji = 0;
    } else {
        ci = D - A;
        cj = 0;
        cij = B - A;
        cji = C - D;
    }
}

template <typename REAL>
NodeId QpboSolver<REAL>::CreateNodes(int num) {
    QPBO_REQUIRE(num >= 0);
    if (node_max[0] - node_last[0] < num) {
        const std::int64_t c = node_shift;
        std::int64_t grown = c + c / 2;
        const std::int64_t needed = std::int64_t(node_num) + num + 1;
        if (grown < needed) grown = needed;
        if (grown > MAX_NODE_CAPACITY) out_of_memory(error_callback);
        grow_nodes(static_cast<int>(grown));
    }
    std::memset(static_cast<void*>(node_last[0]), 0, sizeof(Node) * std::size_t(num));
    const NodeId r = node_num;
    node_num += num;
    node_last[0] += num;
    if (stage == 1) {
        std::memset(static_cast<void*>(node_last[1]), 0, sizeof(Node) * std::size_t(num));
        node_last[1] += num;
    }
    return r;
}

template <typename REAL>
void QpboSolver<REAL>::AddUnary(NodeId i, REAL E0, REAL E1) {
    QPBO_REQUIRE(i >= 0 && i < node_num);
    nodes[0][i].tr_cap += E1 - E0;
    if (stage == 1) nodes[1][i].tr_cap -= E1 - E0;
    add_constant(const_energy, E0);
}

template <typename REAL>
void QpboSolver<REAL>::AddUnary(Node* i, REAL E0, REAL E1) {
    QPBO_REQUIRE(i >= nodes[0] && i<node_last[0]);
    i->tr_cap += E1 - E0;
    if (stage == 1) GetMate0(i)->tr_cap -= E1 - E0;
    add_constant(const_energy, E0);
}

template <typename REAL>
void QpboSolver<REAL>::unlink_arc(Node* from, Arc* a) {
    const ArcRef r = ref_of(a);
    if (from->first == r) {
        from->first = a->next_out;
        return;
    }
    for (Arc* p = first_of(from); p; p = next_of(p)) {
        if (p->next_out == r) {
            p->next_out = a->next_out;
            return;
        }
    }
    QPBO_REQUIRE(!"arc in the out-list of its tail");
}

template <typename REAL>
EdgeId QpboSolver<REAL>::AddPairwise(NodeId _i, NodeId _j, REAL E00, REAL E01, REAL E10, REAL E11) {
    QPBO_REQUIRE(_i >= 0 && _i < node_num);
    QPBO_REQUIRE(_j >= 0 && _j < node_num);
    QPBO_REQUIRE(_i != _j);

    if (!first_free) {
        const std::int64_t n = GetEdgeCapacity();
        const std::int64_t grown = 2 * (n + n / 2);
        if (grown > MAX_ARC_CAPACITY) out_of_memory(error_callback);
        grow_arcs(static_cast<int>(grown));
    }
    Arc* entry = first_free;
    first_free = next_of(entry);
    const EdgeId e = static_cast<EdgeId>((IsArc0(entry) ? entry - arcs[0] : entry - arcs[1]) / 2);

    REAL ci, cj, cij, cji;
    const bool submodular = E00 + E11 <= E01 + E10;  // false for NaN
    if (submodular) decompose_pairwise(E00, E01, E10, E11, ci, cj, cij, cji);
    else decompose_pairwise(E01, E00, E11, E10, ci, cj, cij, cji);

    Arc* F = &arcs[0][2 * e];
    Arc* R = F + 1;
    Node* i = &nodes[0][_i];
    if (stage == 0) {
        if (submodular) {
            Node* j = &nodes[0][_j];
            F->head = ref_of(j);
            link_arc(i, F);
            R->head = ref_of(i);
            link_arc(j, R);
            j->tr_cap += cj;
        } else {
            all_submodular = false;
            F->head = ref_of(&nodes[1][_j]);
            R->head = ref_of(i);
            F->next_out = REF_NULL;  // linked when the second copy is built
            R->next_out = REF_NULL;
            nodes[0][_j].tr_cap -= cj;
        }
        F->sister = ref_of(R);
        R->sister = ref_of(F);
        i->tr_cap += ci;
        F->r_cap = cij;
        R->r_cap = cji;
    } else {
        Node* P0 = i;
        Node* P1 = &nodes[1][_i];
        Node* Q0 = submodular ? &nodes[0][_j] : &nodes[1][_j];
        Node* Q1 = submodular ? &nodes[1][_j] : &nodes[0][_j];
        Arc* F1 = &arcs[1][2 * e];
        Arc* R1 = F1 + 1;
        F->head = ref_of(Q0);
        link_arc(P0, F);
        R->head = ref_of(P0);
        link_arc(Q0, R);
        F1->head = ref_of(P1);
        link_arc(Q1, F1);
        R1->head = ref_of(Q1);
        link_arc(P1, R1);
        F->sister = ref_of(R);
        R->sister = ref_of(F);
        F1->sister = ref_of(R1);
        R1->sister = ref_of(F1);
        P0->tr_cap += ci;
        P1->tr_cap -= ci;
        Q0->tr_cap += cj;
        Q1->tr_cap -= cj;
        F->r_cap = F1->r_cap = cij;
        R->r_cap = R1->r_cap = cji;
    }
    add_constant(const_energy, E00);
    return e;
}

template <typename REAL>
void QpboSolver<REAL>::AddPairwiseToEdge(EdgeId e, NodeId _i, NodeId _j, REAL E00, REAL E01, REAL E10,
                                         REAL E11) {
    QPBO_REQUIRE(e >= 0 && e < GetEdgeCapacity() && arcs[0][2*e].sister);
    QPBO_REQUIRE(_i >= 0 && _i < node_num && _j >= 0 && _j < node_num);
    const auto is_copy_of_i_or_j = [&](NodeRef h) {
        return h == ref_of(&nodes[0][_i]) || h == ref_of(&nodes[1][_i]) ||
               h == ref_of(&nodes[0][_j]) || h == ref_of(&nodes[1][_j]);
    };
    QPBO_REQUIRE(is_copy_of_i_or_j(arcs[0][2*e].head));
    QPBO_REQUIRE(is_copy_of_i_or_j(arcs[0][2*e+1].head));
    QPBO_REQUIRE(_i != _j);

    REAL ci, cj, cij, cji;
    if (stage == 0) {
        Arc* F = &arcs[0][2 * e];
        Arc* R = F + 1;
        Node* I = head_of(R);
        QPBO_REQUIRE(IsNode0(I));
        QPBO_REQUIRE(F->sister == ref_of(R) && R->sister == ref_of(F));
        if (I != &nodes[0][_i]) std::swap(E01, E10);
        const bool sub_form = IsNode0(head_of(F));
        Node* J;
        if (sub_form) {
            J = head_of(F);
            decompose_pairwise(E00, E01, E10, E11, ci, cj, cij, cji);
            I->tr_cap += ci;
            J->tr_cap += cj;
        } else {
            J = GetMate1(head_of(F));
            decompose_pairwise(E01, E00, E11, E10, ci, cj, cij, cji);
            I->tr_cap += ci;
            J->tr_cap -= cj;
        }
        F->r_cap += cij;
        R->r_cap += cji;
        if (sub_form) {
            if (F->r_cap < 0) {
                const REAL d = F->r_cap;
                F->r_cap = 0; R->r_cap += d; I->tr_cap -= d; J->tr_cap += d;
            }
            if (R->r_cap < 0) {
                const REAL d = R->r_cap;
                R->r_cap = 0; F->r_cap += d; J->tr_cap -= d; I->tr_cap += d;
            }
        } else {
            if (F->r_cap < 0) {
                const REAL d = F->r_cap;
                F->r_cap = 0; R->r_cap += d; I->tr_cap -= d; J->tr_cap -= d;
            }
            if (R->r_cap < 0) {
                const REAL d = R->r_cap;
                R->r_cap = 0; F->r_cap += d; J->tr_cap += d; I->tr_cap += d;
            }
        }
        if (F->r_cap < 0) {  // the edge changes form
            const REAL d = F->r_cap;
            if (sub_form) {
                all_submodular = false;
                unlink_arc(I, F);
                unlink_arc(J, R);
                F->head = ref_of(GetMate0(J));
            } else {
                link_arc(I, F);
                link_arc(J, R);
                F->head = ref_of(J);
            }
            I->tr_cap -= d;
            F->r_cap = -d;
        }
    } else {
        Arc* F0 = &arcs[0][2 * e];
        Arc* R0 = F0 + 1;
        Arc* F1 = &arcs[1][2 * e];
        Arc* R1 = F1 + 1;
        QPBO_REQUIRE(F0->sister == ref_of(R0) && F1->sister == ref_of(R1) && ref_of(F0) == R0->sister &&
                     ref_of(F1) == R1->sister);
        Node* I0 = head_of(R0);
        // A forward arc leaving a complement copy (left by merging variables
        // during probing) is not supported here.
        QPBO_REQUIRE(IsNode0(I0));
        Node* I1 = head_of(F1);
        Node* J0 = head_of(F0);
        Node* J1 = head_of(R1);
        if (I0 != &nodes[0][_i]) std::swap(E01, E10);
        if (IsNode0(J0)) decompose_pairwise(E00, E01, E10, E11, ci, cj, cij, cji);
        else decompose_pairwise(E01, E00, E11, E10, ci, cj, cij, cji);

        // Move the mirror pair's extra flow into its endpoints' terminals, so
        // that it can take the first pair's capacities below.
        const REAL delta = F1->r_cap - F0->r_cap;
        J1->tr_cap -= delta;
        I1->tr_cap += delta;

        I0->tr_cap += ci; I1->tr_cap -= ci;
        J0->tr_cap += cj; J1->tr_cap -= cj;
        F0->r_cap += cij;
        R0->r_cap += cji;

        if (F0->r_cap < 0) {
            const REAL d = F0->r_cap;
            F0->r_cap = 0; R0->r_cap += d;
            I0->tr_cap -= d; I1->tr_cap += d; J0->tr_cap += d; J1->tr_cap -= d;
        }
        if (R0->r_cap < 0) {
            const REAL d = R0->r_cap;
            R0->r_cap = 0; F0->r_cap += d;
            J0->tr_cap -= d; J1->tr_cap += d; I0->tr_cap += d; I1->tr_cap -= d;
        }
        if (F0->r_cap < 0) {  // the edge changes form
            const REAL d = F0->r_cap;
            F0->head = ref_of(J1);
            R1->head = ref_of(J0);
            unlink_arc(J0, R0);
            link_arc(J1, R0);
            unlink_arc(J1, F1);
            link_arc(J0, F1);
            I0->tr_cap -= d;
            I1->tr_cap += d;
            F0->r_cap = -d;
        }
        F1->r_cap = F0->r_cap;
        R1->r_cap = R0->r_cap;
    }
    add_constant(const_energy, E00);
}

#define QPBO_INSTANTIATE(R)                                                                     \
    template void QpboSolver<R>::decompose_pairwise(R, R, R, R, R&, R&, R&, R&);                \
    template NodeId QpboSolver<R>::CreateNodes(int);                                            \
    template void QpboSolver<R>::AddUnary(NodeId, R, R);                                        \
    template void QpboSolver<R>::AddUnary(Node*, R, R);                                         \
    template void QpboSolver<R>::unlink_arc(Node*, Arc*);                                       \
    template EdgeId QpboSolver<R>::AddPairwise(NodeId, NodeId, R, R, R, R);                     \
    template void QpboSolver<R>::AddPairwiseToEdge(EdgeId, NodeId, NodeId, R, R, R, R);
QPBO_FOR_EACH_REAL(QPBO_INSTANTIATE)

}  // namespace qpbo
