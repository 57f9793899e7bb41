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
// so it is kept in 64 bits (EnergySum), with wrap-around beyond them
// (add_constant), and the labels never depend on it.
#include <cstring>
#include <utility>

#include "solver/headroom.h"
#include "solver/qpbo.h"

namespace qpbo {

template <typename REAL>
void QpboSolver<REAL>::decompose_pairwise(REAL e00, REAL e01, REAL e10, REAL e11, REAL& ci, REAL& cj,
                                          REAL& cij, REAL& cji) {
    if (e01 - e00 < 0) {
        ci = e11 - e01;
        cj = e01 - e00;
        cij = 0;
        cji = (e01 - e00) + (e10 - e11);
    } else if (e10 - e11 < 0) {
        ci = e10 - e00;
        cj = e11 - e10;
        cij = (e01 - e00) + (e10 - e11);
        cji = 0;
    } else {
        ci = e11 - e00;
        cj = 0;
        cij = e01 - e00;
        cji = e10 - e11;
    }
}

template <typename REAL>
NodeId QpboSolver<REAL>::CreateNodes(int num) {
    require(num >= 0, "CreateNodes", "the number of variables to add is negative");
    label_state = LABELS_OTHER;
    if (node_max[0] - node_last[0] < num) {
        const std::int64_t c = node_shift;
        std::int64_t grown = c + c / 2;
        const std::int64_t needed = std::int64_t(node_num) + num + 1;
        if (grown < needed) grown = needed;
        if (grown > MAX_NODE_CAPACITY) out_of_memory(error_callback);
        grow_nodes(static_cast<int>(grown));
    }
    // The records of nodes[0] beyond node_last[0] are zero already (storage.cpp).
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
void QpboSolver<REAL>::add_unary_paired(NodeId i, REAL E0, REAL E1) {
    require_variable("AddUnary", i, node_num);
    label_state = LABELS_OTHER;
    nodes[0][i].tr_cap += E1 - E0;
    if (stage == 1) nodes[1][i].tr_cap -= E1 - E0;
    add_constant(const_energy, E0);
}

template <typename REAL>
void QpboSolver<REAL>::AddUnary(Node* i, REAL E0, REAL E1) {
    QPBO_REQUIRE(i >= nodes[0] && i < node_last[0]);
    label_state = LABELS_OTHER;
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
EdgeId QpboSolver<REAL>::add_new_edge(NodeId var_i, NodeId var_j, REAL E00, REAL E01, REAL E10, REAL E11) {
    require_variable("AddPairwise", var_i, node_num);
    require_variable("AddPairwise", var_j, node_num);
    require(var_i != var_j, "AddPairwise", "a term needs two different variables");
    label_state = LABELS_OTHER;

    if (!has_free_slot()) {
        const std::int64_t n = GetEdgeCapacity();
        const std::int64_t grown = 2 * (n + n / 2);
        if (grown > MAX_ARC_CAPACITY) out_of_memory(error_callback);
        grow_arcs(static_cast<int>(grown));
    }
    const EdgeId e = take_slot();

    REAL ci, cj, cij, cji;
    const bool submodular = is_submodular(E00, E01, E10, E11);
    if (submodular) decompose_pairwise(E00, E01, E10, E11, ci, cj, cij, cji);
    else decompose_pairwise(E01, E00, E11, E10, ci, cj, cij, cji);

    Arc* fwd = &arcs[0][2 * e];
    Arc* rev = fwd + 1;
    Node* i = &nodes[0][var_i];
    if (stage == 0) {
        if (submodular) {
            Node* j = &nodes[0][var_j];
            fwd->head = ref_of(j);
            link_arc(i, fwd);
            rev->head = ref_of(i);
            link_arc(j, rev);
            j->tr_cap += cj;
        } else {
            all_submodular = false;
            fwd->head = ref_of(&nodes[1][var_j]);
            rev->head = ref_of(i);
            fwd->next_out = REF_NULL;  // linked when the second copy is built
            rev->next_out = REF_NULL;
            nodes[0][var_j].tr_cap -= cj;
        }
        fwd->sister = ref_of(rev);
        rev->sister = ref_of(fwd);
        i->tr_cap += ci;
        fwd->r_cap = cij;
        rev->r_cap = cji;
    } else {
        // i0 -> j0 in the first copy, mirrored as j1 -> i1; j0 is j's
        // complement for a non-submodular term.
        Node* i0 = i;
        Node* i1 = &nodes[1][var_i];
        Node* j0 = submodular ? &nodes[0][var_j] : &nodes[1][var_j];
        Node* j1 = submodular ? &nodes[1][var_j] : &nodes[0][var_j];
        Arc* fwd1 = &arcs[1][2 * e];
        Arc* rev1 = fwd1 + 1;
        fwd->head = ref_of(j0);
        link_arc(i0, fwd);
        rev->head = ref_of(i0);
        link_arc(j0, rev);
        fwd1->head = ref_of(i1);
        link_arc(j1, fwd1);
        rev1->head = ref_of(j1);
        link_arc(i1, rev1);
        fwd->sister = ref_of(rev);
        rev->sister = ref_of(fwd);
        fwd1->sister = ref_of(rev1);
        rev1->sister = ref_of(fwd1);
        i0->tr_cap += ci;
        i1->tr_cap -= ci;
        j0->tr_cap += cj;
        j1->tr_cap -= cj;
        fwd->r_cap = fwd1->r_cap = cij;
        rev->r_cap = rev1->r_cap = cji;
    }
    add_constant(const_energy, E00);
    return e;
}

// Adding a term to an existing edge, in steps: the term is turned to the
// edge's own direction (the edge runs from its first arc's tail, which may be
// either variable); decomposed in the edge's form (submodular or not) into
// terminal and arc capacities, which are added; an arc left with negative
// capacity hands it to its sister (the same energy, up to terminal
// capacities); and if the forward arc is still negative the edge changes
// form, to a submodular one or from it.
template <typename REAL>
void QpboSolver<REAL>::AddPairwiseToEdge(EdgeId e, NodeId var_i, NodeId var_j, REAL E00, REAL E01, REAL E10,
                                         REAL E11) {
    if (e < 0 || e >= GetEdgeCapacity() || !arcs[0][2 * e].sister)
        edge_not_in_use("AddPairwiseToEdge", e, GetEdgeCapacity());
    require_variable("AddPairwiseToEdge", var_i, node_num);
    require_variable("AddPairwiseToEdge", var_j, node_num);
    require(var_i != var_j, "AddPairwiseToEdge", "a term needs two different variables");
    const auto is_copy_of_i_or_j = [&](NodeRef h) {
        return h == ref_of(&nodes[0][var_i]) || h == ref_of(&nodes[1][var_i]) ||
               h == ref_of(&nodes[0][var_j]) || h == ref_of(&nodes[1][var_j]);
    };
    require(is_copy_of_i_or_j(arcs[0][2 * e].head) && is_copy_of_i_or_j(arcs[0][2 * e + 1].head),
            "AddPairwiseToEdge", "the edge does not join these two variables");

    label_state = LABELS_OTHER;
    if (stage == 0) add_to_edge_first_copy(e, var_i, E00, E01, E10, E11);
    else add_to_edge_paired(e, var_i, E00, E01, E10, E11);
    add_constant(const_energy, E00);
}

template <typename REAL>
void QpboSolver<REAL>::add_to_edge_first_copy(EdgeId e, NodeId var_i, REAL E00, REAL E01, REAL E10,
                                              REAL E11) {
    Arc* fwd = &arcs[0][2 * e];
    Arc* rev = fwd + 1;
    Node* i = head_of(rev);
    QPBO_REQUIRE(IsNode0(i));
    QPBO_REQUIRE(fwd->sister == ref_of(rev) && rev->sister == ref_of(fwd));
    if (i != &nodes[0][var_i]) std::swap(E01, E10);

    // In the non-submodular form the forward arc runs to j's complement,
    // which has no record of its own in this stage: a change d of its
    // terminal capacity is the change -d of j's.
    const bool sub_form = IsNode0(head_of(fwd));
    Node* j = sub_form ? head_of(fwd) : GetMate1(head_of(fwd));
    const auto add_to_head = [&](REAL d) {
        if (sub_form) j->tr_cap += d;
        else j->tr_cap -= d;
    };
    REAL ci, cj, cij, cji;
    if (sub_form) decompose_pairwise(E00, E01, E10, E11, ci, cj, cij, cji);
    else decompose_pairwise(E01, E00, E11, E10, ci, cj, cij, cji);
    i->tr_cap += ci;
    add_to_head(cj);
    fwd->r_cap += cij;
    rev->r_cap += cji;

    if (fwd->r_cap < 0) {
        const REAL d = fwd->r_cap;
        fwd->r_cap = 0;
        rev->r_cap += d;
        i->tr_cap -= d;
        add_to_head(d);
    }
    if (rev->r_cap < 0) {
        const REAL d = rev->r_cap;
        rev->r_cap = 0;
        fwd->r_cap += d;
        i->tr_cap += d;
        add_to_head(-d);
    }
    if (fwd->r_cap < 0) {  // the edge changes form
        const REAL d = fwd->r_cap;
        if (sub_form) {
            all_submodular = false;
            unlink_arc(i, fwd);
            unlink_arc(j, rev);
            fwd->head = ref_of(GetMate0(j));
        } else {
            link_arc(i, fwd);
            link_arc(j, rev);
            fwd->head = ref_of(j);
        }
        i->tr_cap -= d;
        fwd->r_cap = -d;
    }
}

template <typename REAL>
void QpboSolver<REAL>::add_to_edge_paired(EdgeId e, NodeId var_i, REAL E00, REAL E01, REAL E10, REAL E11) {
    Arc* fwd0 = &arcs[0][2 * e];
    Arc* rev0 = fwd0 + 1;
    Arc* fwd1 = &arcs[1][2 * e];
    Arc* rev1 = fwd1 + 1;
    QPBO_REQUIRE(fwd0->sister == ref_of(rev0) && fwd1->sister == ref_of(rev1) &&
                 ref_of(fwd0) == rev0->sister && ref_of(fwd1) == rev1->sister);
    Node* i0 = head_of(rev0);
    // A forward arc leaving a complement copy (left by merging variables
    // during probing) is not supported here.
    QPBO_REQUIRE(IsNode0(i0));
    Node* i1 = head_of(fwd1);
    Node* j0 = head_of(fwd0);
    Node* j1 = head_of(rev1);
    if (i0 != &nodes[0][var_i]) std::swap(E01, E10);
    REAL ci, cj, cij, cji;
    if (IsNode0(j0)) decompose_pairwise(E00, E01, E10, E11, ci, cj, cij, cji);
    else decompose_pairwise(E01, E00, E11, E10, ci, cj, cij, cji);

    // Move the mirror pair's extra flow into its endpoints' terminals, so
    // that it can take the first pair's capacities below.
    const REAL delta = fwd1->r_cap - fwd0->r_cap;
    j1->tr_cap -= delta;
    i1->tr_cap += delta;

    i0->tr_cap += ci;
    i1->tr_cap -= ci;
    j0->tr_cap += cj;
    j1->tr_cap -= cj;
    fwd0->r_cap += cij;
    rev0->r_cap += cji;

    // Capacity d taken from the forward arc to its sister is paid by the
    // terminals, in both copies.
    const auto to_terminals = [&](REAL d) {
        i0->tr_cap -= d;
        i1->tr_cap += d;
        j0->tr_cap += d;
        j1->tr_cap -= d;
    };
    if (fwd0->r_cap < 0) {
        const REAL d = fwd0->r_cap;
        fwd0->r_cap = 0;
        rev0->r_cap += d;
        to_terminals(d);
    }
    if (rev0->r_cap < 0) {
        const REAL d = rev0->r_cap;
        rev0->r_cap = 0;
        fwd0->r_cap += d;
        to_terminals(-d);
    }
    if (fwd0->r_cap < 0) {  // the edge changes form
        const REAL d = fwd0->r_cap;
        fwd0->head = ref_of(j1);
        rev1->head = ref_of(j0);
        unlink_arc(j0, rev0);
        link_arc(j1, rev0);
        unlink_arc(j1, fwd1);
        link_arc(j0, fwd1);
        i0->tr_cap -= d;
        i1->tr_cap += d;
        fwd0->r_cap = -d;
    }
    fwd1->r_cap = fwd0->r_cap;
    rev1->r_cap = rev0->r_cap;
}

// Types as macro arguments cannot take parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define QPBO_INSTANTIATE(R)                                                             \
    template void QpboSolver<R>::decompose_pairwise(R, R, R, R, R&, R&, R&, R&);        \
    template NodeId QpboSolver<R>::CreateNodes(int);                                    \
    template void QpboSolver<R>::add_unary_paired(NodeId, R, R);                        \
    template void QpboSolver<R>::AddUnary(Node*, R, R);                                 \
    template void QpboSolver<R>::unlink_arc(Node*, Arc*);                               \
    template EdgeId QpboSolver<R>::add_new_edge(NodeId, NodeId, R, R, R, R);            \
    template void QpboSolver<R>::AddPairwiseToEdge(EdgeId, NodeId, NodeId, R, R, R, R); \
    template void QpboSolver<R>::add_to_edge_first_copy(EdgeId, NodeId, R, R, R, R);    \
    template void QpboSolver<R>::add_to_edge_paired(EdgeId, NodeId, R, R, R, R);
// NOLINTEND(bugprone-macro-parentheses)
QPBO_FOR_EACH_REAL(QPBO_INSTANTIATE)

}  // namespace qpbo
