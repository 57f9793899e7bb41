// The graph edits of probing. They change the residual paired graph in place,
// between max-flow runs that reuse the search trees, and mark the nodes whose
// capacities they change. Every capacity change of an arc is mirrored on its
// mate arc, so the two copies keep describing the same energy.
//
// Cut semantics used in the comments: an arc u -> v with residual c costs c
// when u is on the source side (label 0) and v on the sink side (label 1);
// tr_cap t on a node costs t * (its label), up to a constant.
#include <type_traits>

#include "solver/headroom.h"
#include "solver/qpbo.h"

namespace qpbo {

template <typename REAL>
void QpboSolver<REAL>::detach_fixed(Node* i, int x, bool labelled_follow) {
    QPBO_DEBUG_ASSERT(IsNode0(i) && (x == 0 || x == 1));
    Node* c[2] = {i, GetMate0(i)};
    // Whether h's list is about to go with h: unlinking from it would
    // search it for nothing. At the pass's start about half the neighbours
    // of a fixed variable are fixed too, and each search walks a list of
    // up to 24 arcs (deblur3) with a cache miss or two.
    const auto goes_next = [&](Node* h) { return labelled_follow && first_copy(h)->label >= 0; };

    // c[x] joins the source: its arcs become source capacity of their heads.
    for (Arc* a = first_of(c[x]); a; a = next_of(a)) {
        if (!a->sister) continue;  // its edge went with a neighbour fixed before
        Node* h = head_of(a);
        Arc* s = sister_of(a);
        mark_node(h);
        h->tr_cap += a->r_cap;
        if (!goes_next(h)) unlink_arc(h, s);
        a->sister = REF_NULL;
        s->sister = REF_NULL;
    }
    // c[1-x] joins the sink: the arcs into it become sink capacity of their
    // tails. Each edge at i has exactly one arc leaving c[1-x], so its slot
    // goes back to the free list once.
    Arc* next;
    for (Arc* a = first_of(c[1 - x]); a; a = next) {
        next = next_of(a);
        if (!a->sister) continue;
        Node* h = head_of(a);
        Arc* s = sister_of(a);
        mark_node(h);
        h->tr_cap -= s->r_cap;
        if (!goes_next(h)) unlink_arc(h, s);
        a->sister = REF_NULL;
        s->sister = REF_NULL;
        push_free(a);
    }
    c[0]->first = REF_NULL;
    c[1]->first = REF_NULL;
}

template <typename REAL>
void QpboSolver<REAL>::merge_into(Node* i, Node* j, int swap) {
    QPBO_REQUIRE(IsNode0(i) && IsNode0(j) && swap >= 0 && swap <= 1);
    Node* c[2] = {i, GetMate0(i)};
    Node* d[2];
    d[swap] = j;
    d[1 - swap] = GetMate0(j);  // so that d[k] joins c[k]

    c[0]->tr_cap += d[0]->tr_cap;
    c[1]->tr_cap += d[1]->tr_cap;

    Arc* to_free = nullptr;
    for (int k = 0; k < 2; ++k) {
        Arc* next;
        for (Arc* a = first_of(d[k]); a; a = next) {
            next = next_of(a);
            Node* h = head_of(a);
            Arc* s = sister_of(a);
            mark_node(h);
            if (h == c[k]) {
                // An edge between i and j would become a loop. Its two pairs
                // meet here once each and share one slot.
                unlink_arc(c[k], s);
                a->sister = REF_NULL;
                s->sister = REF_NULL;
                to_free = a;
            } else if (h == c[1 - k]) {
                // An arc between the two copies of i is a unary term of i.
                unlink_arc(c[1 - k], s);
                c[k]->tr_cap -= a->r_cap;
                c[1 - k]->tr_cap += a->r_cap;
                a->sister = REF_NULL;
                s->sister = REF_NULL;
            } else {
                link_arc(c[k], a);
                s->head = ref_of(c[k]);
            }
        }
    }
    d[0]->first = REF_NULL;
    d[1]->first = REF_NULL;
    if (to_free) push_free(to_free);
}

template <typename REAL>
bool QpboSolver<REAL>::imply_on_edge(Arc* a, int xi, int xj) {
    Arc* s = sister_of(a);
    Arc* am = GetArcMate(a);
    Arc* ams = sister_of(am);
    Node* i = head_of(s);
    QPBO_DEBUG_ASSERT(IsNode0(i));
    Node* end = head_of(a);
    Node* end_mate = GetMate(end);
    const int x = IsNode0(end) ? 0 : 1;
    REAL hard = probe_options.hard_capacity;
    typedef WideOf<REAL> W;
    // Writing the implication moves at most three times the edge's capacity
    // sum into terminal capacities and leaves the edge with hard_capacity;
    // where that could leave the headroom of the integer instances the
    // implication is not written (probing only concludes less).
    const W pair = W(a->r_cap) + W(s->r_cap);
    if (!edit_fits(*this, i, GetMate0(i), end, end_mate, 3 * pair + W(hard))) return false;

    if ((xi + xj + x) % 2 == 0) {
        // The edge already joins i to the copy that the implication names:
        // the forbidden combination is one of its arcs being cut.
        if (W(a->r_cap) + W(s->r_cap) + W(am->r_cap) + W(ams->r_cap) >= 2 * W(hard)) return false;
        // As in top_up_implication: for floating REAL the capacity added is
        // at least what can flow through the edge's end, or the flows drain
        // it in every sweep and the pass sweeps for as long as the rounding
        // of the flows lets it (tens of thousands of sweeps at 2^53).
        if constexpr (std::is_floating_point<REAL>::value) {
            const REAL b0 = flow_bound(end), b1 = flow_bound(end_mate);
            const REAL through = hold_capacity(b0 > b1 ? b0 : b1);
            if (through > hard) hard = through;
        }
        mark_node(end);
        mark_node(end_mate);
        if (xi == 0) {
            a->r_cap += hard;
            am->r_cap += hard;
        } else {
            s->r_cap += hard;
            ams->r_cap += hard;
        }
        return true;
    }

    turn_edge(a);
    // The hard capacity goes on the arc that is cut by the forbidden
    // combination; the amount makes that arc end with exactly hard_capacity
    // and the other one with 0 once both are normalised.
    const REAL delta = hard - s->r_cap - a->r_cap;
    if (xi == 0) a->r_cap += delta;
    else s->r_cap += delta;
    clear_negative_capacities(a);
    am->r_cap = a->r_cap;
    ams->r_cap = s->r_cap;
    return true;
}

template <typename REAL>
void QpboSolver<REAL>::turn_edge(Arc* a) {
    Arc* s = sister_of(a);
    Arc* am = GetArcMate(a);
    Arc* ams = sister_of(am);
    Node* i = head_of(s);
    Node* ip = GetMate(i);
    Node* end = head_of(a);
    Node* end_mate = GetMate(end);
    mark_node(end);
    mark_node(end_mate);
    absorb_mate_excess(a);

    a->head = ref_of(end_mate);
    ams->head = ref_of(end);
    unlink_arc(end, s);
    link_arc(end_mate, s);
    unlink_arc(end_mate, am);
    link_arc(end, am);

    // With A = r(a), S = r(s), the term A*[i=0,J=1] + S*[i=1,J=0] equals
    // (S - A)*x_i - A*[i=0,J'=1] - S*[i=1,J'=0]: both arcs of the turned pair
    // take the negated capacity.
    const REAL d = s->r_cap - a->r_cap;
    i->tr_cap += d;
    ip->tr_cap -= d;
    a->r_cap = -a->r_cap;
    s->r_cap = -s->r_cap;
}

template <typename REAL>
bool QpboSolver<REAL>::top_up_implication(Arc* a, int xi, int xj) {
    Node* end = head_of(a);
    const int x = IsNode0(end) ? 0 : 1;
    QPBO_REQUIRE((xi + xj + x) % 2 == 0);
    Arc* b = xi == 0 ? a : sister_of(a);
    Arc* bm = GetArcMate(b);
    if (b->r_cap > 0 && bm->r_cap > 0) return false;
    Node* i = head_of(sister_of(a));
    if (!edit_fits(*this, i, GetMate0(i), end, GetMate(end), WideOf<REAL>(probe_options.hard_capacity)))
        return false;
    // Any positive capacity keeps the implication correct. For floating REAL
    // the top-up is at least what can flow through end, so that a flow far
    // above the hard capacity cannot drain the arc again and again (each
    // drain means another sweep of the pass: energies of 2^53 with a hard
    // capacity of 2^20 took 10^4 top-ups and 2.7 * 10^5 max-flow runs on 20
    // variables). The integer instances add the hard capacity, within the
    // headroom checked above.
    REAL amount = probe_options.hard_capacity;
    if constexpr (std::is_floating_point<REAL>::value) {
        const REAL b0 = flow_bound(end), b1 = flow_bound(GetMate(end));
        const REAL through = hold_capacity(b0 > b1 ? b0 : b1);
        if (through > amount) amount = through;
    }
    mark_node(end);
    mark_node(GetMate(end));
    b->r_cap += amount;
    bm->r_cap += amount;
    return true;
}

template <typename REAL>
void QpboSolver<REAL>::add_implication_edge(Node* i, Node* j, int x, int y) {
    QPBO_REQUIRE(has_free_slot() && IsNode0(i) && IsNode0(j) && i != j);
    const std::ptrdiff_t e = take_slot();
    Arc* a0 = &arcs[0][2 * e];
    Arc* b0 = a0 + 1;
    Arc* a1 = &arcs[1][2 * e];
    Arc* b1 = a1 + 1;

    Node* end = x == y ? j : GetMate0(j);
    Node* end_mate = GetMate(end);
    Node* ip = GetMate0(i);

    a0->sister = ref_of(b0);
    b0->sister = ref_of(a0);
    a1->sister = ref_of(b1);
    b1->sister = ref_of(a1);
    a0->head = ref_of(end);
    link_arc(i, a0);
    b0->head = ref_of(i);
    link_arc(end, b0);
    a1->head = ref_of(ip);
    link_arc(end_mate, a1);
    b1->head = ref_of(end_mate);
    link_arc(ip, b1);

    const REAL hard = probe_options.hard_capacity;
    a0->r_cap = x == 0 ? hard : 0;
    b0->r_cap = x == 0 ? 0 : hard;
    a1->r_cap = a0->r_cap;
    b1->r_cap = b0->r_cap;
}

#define QPBO_INSTANTIATE(R)                                          \
    template void QpboSolver<R>::detach_fixed(Node*, int, bool);     \
    template void QpboSolver<R>::merge_into(Node*, Node*, int);      \
    template bool QpboSolver<R>::imply_on_edge(Arc*, int, int);      \
    template void QpboSolver<R>::turn_edge(Arc*);                    \
    template bool QpboSolver<R>::top_up_implication(Arc*, int, int); \
    template void QpboSolver<R>::add_implication_edge(Node*, Node*, int, int);
QPBO_FOR_EACH_REAL(QPBO_INSTANTIATE)

}  // namespace qpbo
