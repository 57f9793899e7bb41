// Weak persistencies: the strongly connected regions of the residual graph,
// restricted to the copies of unlabelled variables, numbered in topological
// order (a residual path from region A to a different region B means A < B).
// A variable whose two copies fall into different regions gets a label.
//
// Both searches are iterative depth-first searches whose state lives in the
// nodes: dfs_parent (over distance) is the node a node was reached from, or the
// node itself for a root; dfs_arc (over parent) is the next arc to examine;
// the finish stack is threaded through queue_next. Nothing is allocated, and
// the max-flow's tree state is lost, so the next run must build its trees
// afresh.
#include "solver/qpbo.h"

namespace qpbo {

// Iterative depth-first search from s over the arcs a (to j) that follow(a, j)
// accepts; enter(j) is called as j is reached, finish(i) as i is left. The
// recursion lives in the nodes (dfs_parent, dfs_arc), so nothing is
// allocated and no call stack grows with the graph.
template <typename REAL>
template <typename Follow, typename Enter, typename Finish>
void QpboSolver<REAL>::depth_first(Node* s, Follow follow, Enter enter, Finish finish) {
    s->dfs_parent = ref_of(s);
    s->dfs_arc = s->first;
    Node* i = s;
    for (;;) {
        if (!i->dfs_arc) {
            finish(i);
            if (i->dfs_parent == ref_of(i)) return;
            i = node_at(i->dfs_parent);
            i->dfs_arc = arc_at(i->dfs_arc)->next_out;
            continue;
        }
        const Arc* a = arc_at(i->dfs_arc);
        Node* j = head_of(a);
        if (!follow(a, j)) {
            i->dfs_arc = a->next_out;
            continue;
        }
        enter(j);
        j->dfs_parent = ref_of(i);
        j->dfs_arc = j->first;
        i = j;
    }
}

template <typename REAL>
void QpboSolver<REAL>::FindWeakPersistencies() {
    if (stage == 0) return;
    // Once after a solve, the labels are what a probing pass starts from; a
    // second search, without the copies the first one labelled, may label
    // more.
    const bool after_solve = label_state == LABELS_OF_SOLVE;
    label_state = LABELS_OTHER;

    // Copies of labelled variables are excluded (their own parent, region 0);
    // the others start unvisited and unplaced.
    for (Node* i = nodes[0]; i < node_last[0]; ++i) {
        Node* m = GetMate0(i);
        QPBO_REQUIRE(i->label >= -1 && i->label <= 1);
        if (i->label >= 0) {
            i->dfs_parent = ref_of(i);
            m->dfs_parent = ref_of(m);
            i->region = 0;
            m->region = 0;
        } else {
            i->dfs_parent = REF_NULL;
            m->dfs_parent = REF_NULL;
            i->region = -1;
            m->region = -1;
        }
    }

    // First search: push every node on the finish stack as it finishes.
    NodeRef stack = REF_NULL;
    for (int k = 0; k < 2; ++k) {
        for (Node* s = nodes[k]; s < node_last[k]; ++s) {
            if (s->dfs_parent) continue;
            depth_first(
                s, [](const Arc* a, const Node* j) { return a->r_cap > 0 && !j->dfs_parent; }, [](Node*) {},
                [&](Node* i) {
                    i->queue_next = stack;
                    stack = ref_of(i);
                });
        }
    }

    // Second search, on the reversed residual graph, in reverse finishing
    // order: each search tree is one region.
    int region_count = 0;
    while (stack) {
        Node* s = node_at(stack);
        stack = s->queue_next;
        s->queue_next = REF_NULL;
        if (s->region > 0) continue;
        s->region = ++region_count;
        depth_first(
            s, [this](const Arc* a, const Node* j) { return sister_of(a)->r_cap > 0 && j->region < 0; },
            [&](Node* j) { j->region = region_count; }, [](Node*) {});
    }

    // Copies in different regions: the one in the earlier region is on the
    // source side.
    for (Node* i = nodes[0]; i < node_last[0]; ++i) {
        if (i->label < 0) {
            const Node* m = GetMate0(i);
            QPBO_REQUIRE(i->region > 0);
            if (i->region > m->region) {
                i->label = 0;
                i->region = 0;
            } else if (i->region < m->region) {
                i->label = 1;
                i->region = 0;
            }
        } else {
            QPBO_REQUIRE(i->region == 0);
        }
    }
    if (after_solve) label_state = LABELS_OF_WEAK;
}

template <typename REAL>
int QpboSolver<REAL>::GetRegion(NodeId i) const {
    require_variable("GetRegion", i, node_num);
    require(stage == 1, "GetRegion", "there are regions only after a solve that needed the second stage");
    return nodes[0][i].region;
}

template <typename REAL>
void QpboSolver<REAL>::FindWeakPersistenciesBySeed() {
    label_state = LABELS_OTHER;
    if (stage == 0) return;

    // Both copies get the sum of their residual capacities; inside a region,
    // arcs from the seed's 0 side to its 1 side are cut.
    const auto seed_of = [this](const Node* i) {
        return IsNode0(i) ? int(i->seed_label) : 1 - int((i - node_shift)->seed_label);
    };
    Arc* const end = used_arc_end();
    for (Arc* a = arcs[0]; a < end; ++a) {
        if (!a->sister) continue;
        Arc* mate = GetArcMate0(a);
        const REAL sum = a->r_cap + mate->r_cap;
        a->r_cap = sum;
        mate->r_cap = sum;
        const Node* i = head_of(sister_of(a));
        const Node* j = head_of(a);
        if (i->region == 0 || i->region != j->region) continue;
        if (seed_of(i) == 0 && seed_of(j) == 1) {
            a->r_cap = 0;
            mate->r_cap = 0;
        }
    }
    for (Node* i = nodes[0]; i < node_last[0]; ++i) {
        Node* m = GetMate0(i);
        i->tr_cap = i->tr_cap - m->tr_cap;
        m->tr_cap = -i->tr_cap;
    }

    FindWeakPersistencies();
}

#define QPBO_INSTANTIATE(R)                               \
    template void QpboSolver<R>::FindWeakPersistencies(); \
    template int QpboSolver<R>::GetRegion(NodeId) const;  \
    template void QpboSolver<R>::FindWeakPersistenciesBySeed();
QPBO_FOR_EACH_REAL(QPBO_INSTANTIATE)

}  // namespace qpbo
