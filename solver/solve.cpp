// The two-stage solve: a max-flow on the first copy with the submodular terms
// only, then, if some term is non-submodular, the mirrored second copy with
// the non-submodular arcs linked across, continued from the first stage's
// flow and search trees. A variable is labelled when its two copies end on
// opposite sides of the cut.
#include <cstring>

#include "solver/qpbo.h"

namespace qpbo {

template <typename REAL>
void QpboSolver<REAL>::Solve() {
    // Most augmenting paths on image grids are one arc long; pushing them
    // before the trees are grown halves the augmentations. The paths over one
    // non-submodular term go first: in the second stage they would be found
    // one at a time. Any maximum flow gives the same labels and the same
    // residual regions.
    if (stage == 0) {
        push_cross_paths();
        run_first_maxflow();  // push_short_paths, then the run
    } else {
        run_maxflow(false, false);
    }
    labelled = true;
    if (stage == 0) {
        if (all_submodular) {
            for (Node* i = nodes[0]; i < node_last[0]; ++i) i->label = what_segment(i, 0);
            return;
        }
        enter_second_stage(true);
        continue_maxflow();
    }
    for (Node* i = nodes[0]; i < node_last[0]; ++i) {
        const int x = what_segment(i, 0);
        i->label = x;
        if (what_segment(GetMate0(i), 0) == x) i->label = -1;
    }
    label_state = LABELS_OF_SOLVE;
}

template <typename REAL>
int QpboSolver<REAL>::ReadLabel(NodeId i) const {
    require_variable("ReadLabel", i, node_num);
    require(labelled, "ReadLabel", "no labels before Solve");
    return nodes[0][i].label;
}

template <typename REAL>
void QpboSolver<REAL>::enter_second_stage(bool reuse_trees) {
    std::memset(static_cast<void*>(nodes[1]), 0, sizeof(Node) * std::size_t(node_num));
    node_last[1] = nodes[1] + node_num;

    for (int k = 0; k < node_num; ++k) {
        Node* i = &nodes[0][k];
        Node* i_mate = &nodes[1][k];
        i_mate->first = REF_NULL;
        i_mate->tr_cap = -i->tr_cap;
        if (reuse_trees) {
            i_mate->is_sink = i->is_sink ? 0 : 1;
            i_mate->distance = i->distance;
            i_mate->stamp = i->stamp;
            const ArcRef p = i->parent;
            if (p == REF_NULL || p == PARENT_TERMINAL) i_mate->parent = p;
            else i_mate->parent = ref_of(GetArcMate0(sister_of(arc_at(p))));
        }
    }

    Arc* const end = used_arc_end();
    for (Arc* a0 = arcs[0]; a0 < end; a0 += 2) {
        if (!a0->sister) continue;
        Arc* b0 = a0 + 1;  // the sister
        Node* i = head_of(b0);
        if (!IsNode0(i)) fatal("IsNode0(a[0]->sister->head)");
        Arc* a1 = GetArcMate0(a0);
        Arc* b1 = a1 + 1;
        a1->sister = ref_of(b1);
        b1->sister = ref_of(a1);
        Node* i_mate = GetMate0(i);
        Node* h = head_of(a0);
        if (IsNode0(h)) {
            Node* j_mate = GetMate0(h);
            a1->head = ref_of(i_mate);  // from j_mate to i_mate
            link_arc(j_mate, a1);
            b1->head = ref_of(j_mate);  // from i_mate to j_mate
            link_arc(i_mate, b1);
        } else {
            Node* j_mate = h;
            Node* j = GetMate1(j_mate);
            link_arc(i, a0);
            link_arc(j_mate, b0);
            a1->head = ref_of(i_mate);  // from j to i_mate
            link_arc(j, a1);
            b1->head = ref_of(j);  // from i_mate to j
            link_arc(i_mate, b1);
            if (reuse_trees) {
                mark_node(i);
                mark_node(i_mate);
                mark_node(j);
                mark_node(j_mate);
            }
        }
        a1->r_cap = a0->r_cap;
        b1->r_cap = b0->r_cap;
    }

    stage = 1;
    refresh_inline_end();
}

template <typename REAL>
void QpboSolver<REAL>::CheckPairedSymmetry() {
    if (stage == 0) return;
    for (Node* i = nodes[0]; i < node_last[0]; ++i) {
        if (i->is_removed) continue;
        Node* i_mate = GetMate0(i);
        REAL in_sum = i->tr_cap;
        for (Arc* a = first_of(i); a; a = next_of(a)) in_sum += sister_of(a)->r_cap;
        REAL out_sum = -i_mate->tr_cap;
        for (Arc* a = first_of(i_mate); a; a = next_of(a)) out_sum += a->r_cap;
        if (in_sum != out_sum) fatal("0");
    }
}

#define QPBO_INSTANTIATE(R)                                \
    template void QpboSolver<R>::Solve();                  \
    template int QpboSolver<R>::ReadLabel(NodeId) const;   \
    template void QpboSolver<R>::enter_second_stage(bool); \
    template void QpboSolver<R>::CheckPairedSymmetry();
QPBO_FOR_EACH_REAL(QPBO_INSTANTIATE)

}  // namespace qpbo
