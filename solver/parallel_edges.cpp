// Merging of parallel edges: every group of edges between the same two
// variables becomes one edge whose capacities encode the sum of the terms.
//
// In stage 1 the outgoing list of a node P of nodes[0] holds exactly one arc
// for every edge touching P's variable, whatever the edge's form and whichever
// way round it was added, so all parallel edges of P show up in P's list. The
// `parent` field of the nodes[0] copies serves as an index by neighbour
// variable while a list is scanned; the next max-flow run builds its trees
// afresh, so nothing reads those values as tree arcs.
#include <type_traits>

#include "solver/qpbo.h"

namespace qpbo {

template <typename REAL>
void QpboSolver<REAL>::JoinParallelEdges() {
    label_state = LABELS_OTHER;
    if (stage == 0) enter_second_stage(false);

    for (Node* p = nodes[0]; p < node_last[0]; ++p) {
        // The representative of each neighbour (its nodes[0] copy) is the
        // last arc of p's list that points at it.
        for (Arc* a = first_of(p); a; a = next_of(a)) first_copy(head_of(a))->parent = ref_of(a);

        Arc* a = first_of(p);
        while (a) {
            Arc* next = next_of(a);
            Node* v = first_copy(head_of(a));
            if (v->parent != ref_of(a)) {
                if (!merge_parallel(arc_at(v->parent), a)) {
                    // The representative went; a took over its edge, and a's
                    // successor may have changed with the removal.
                    v->parent = ref_of(a);
                    next = next_of(a);
                }
            }
            a = next;
        }
    }
}

template <typename REAL>
bool QpboSolver<REAL>::merge_parallel(Arc* a1, Arc* a2) {
    QPBO_REQUIRE(stage == 1);
    QPBO_REQUIRE(a1->sister && a2->sister && a1 != a2);
    if (!(sister_of(a1)->head == sister_of(a2)->head && IsNode0(head_of(sister_of(a1)))))
        fatal("a1->sister->head == a2->sister->head && IsNode0(a1->sister->head)");
    if (!(a1->head == a2->head || head_of(a1) == GetMate(head_of(a2))))
        fatal("a1->head == a2->head || a1->head == GetMate(a2->head)");

    Node* p0 = head_of(sister_of(a1));
    Node* p1 = GetMate0(p0);
    bool result = true;

    if (a1->head == a2->head) {
        // Same form: the capacities add up, each copy on its own (the copies
        // may carry different flows).
        Arc* m1 = GetArcMate(a1);
        Arc* m2 = GetArcMate(a2);
        a1->r_cap += a2->r_cap;
        sister_of(a1)->r_cap += sister_of(a2)->r_cap;
        m1->r_cap += m2->r_cap;
        sister_of(m1)->r_cap += sister_of(m2)->r_cap;
    } else {
        // Different forms: the mirrors simply take the first copy's
        // capacities afterwards.
        absorb_mate_excess(a1);
        absorb_mate_excess(a2);

        // The edge with the larger capacity total survives (ties: a1), so the
        // difference below cannot be negative in both arcs.
        if (a1->r_cap + sister_of(a1)->r_cap < a2->r_cap + sister_of(a2)->r_cap) {
            Arc* t = a1;
            a1 = a2;
            a2 = t;
            result = false;
        }
        Arc* s1 = sister_of(a1);
        Arc* s2 = sister_of(a2);

        // a2's term rewritten in a1's form: with the head flipped, the two
        // capacities change sign and their difference goes to the tail.
        const REAL c = s2->r_cap - a2->r_cap;
        p0->tr_cap += c;
        p1->tr_cap -= c;
        a1->r_cap -= a2->r_cap;
        s1->r_cap -= s2->r_cap;
        clear_negative_capacities(a1);
#ifdef QPBO_DEBUG_CHECKS
        // Exact for the integer instances; floating sums of far apart
        // magnitudes may round the comparison above and leave a rounding's
        // worth below zero.
        if (!std::is_floating_point<REAL>::value && !(a1->r_cap >= 0)) fatal("a1->r_cap >= 0");
#endif

        Arc* m1 = GetArcMate(a1);
        m1->r_cap = a1->r_cap;
        sister_of(m1)->r_cap = s1->r_cap;
    }

    // Remove a2's slot: unlink its four arcs, mark it free and put it at the
    // front of the free list, so that it is the next one reused.
    Arc* s2 = sister_of(a2);
    Arc* m2 = GetArcMate(a2);
    Arc* t2 = sister_of(m2);
    unlink_arc(p0, a2);
    unlink_arc(head_of(a2), s2);
    unlink_arc(head_of(t2), m2);
    unlink_arc(p1, t2);
    a2->sister = REF_NULL;
    s2->sister = REF_NULL;
    m2->sister = REF_NULL;
    t2->sister = REF_NULL;
    push_free(m2);

    return result;
}

template <typename REAL>
void QpboSolver<REAL>::absorb_mate_excess(Arc* a) {
    Arc* m = GetArcMate(a);
    const REAL d = m->r_cap - a->r_cap;
    head_of(sister_of(m))->tr_cap -= d;
    head_of(m)->tr_cap += d;
}

template <typename REAL>
void QpboSolver<REAL>::clear_negative_capacities(Arc* a) {
    // A negative capacity c on an arc u -> v moves onto the reverse arc as c,
    // plus c paid when u is on the source side and -c when v is; both copies
    // at once.
    const auto move_onto_sister = [](Arc* x, Arc* y, Node* u, Node* u1, Node* v, Node* v1) {
        if (!(x->r_cap < 0)) return;
        const REAL c = x->r_cap;
        x->r_cap = 0;
        y->r_cap += c;
        u->tr_cap -= c;
        u1->tr_cap += c;
        v->tr_cap += c;
        v1->tr_cap -= c;
    };
    Arc* s = sister_of(a);
    Node* u = head_of(s);
    Node* v = head_of(a);
    move_onto_sister(a, s, u, GetMate(u), v, GetMate(v));
    move_onto_sister(s, a, v, GetMate(v), u, GetMate(u));
}

#define QPBO_INSTANTIATE(R)                                  \
    template void QpboSolver<R>::JoinParallelEdges();        \
    template bool QpboSolver<R>::merge_parallel(Arc*, Arc*); \
    template void QpboSolver<R>::absorb_mate_excess(Arc*);   \
    template void QpboSolver<R>::clear_negative_capacities(Arc*);
QPBO_FOR_EACH_REAL(QPBO_INSTANTIATE)

}  // namespace qpbo
