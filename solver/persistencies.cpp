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
//
// Walking the lists, every arc a search reads waits on the one before it
// (its address is in that one's next_out), and on a dense neighbourhood the
// arcs of a node lie all over the block: on deblurring energies the searches
// took two to six times as long as the solve. Where the lists are in the
// order a build and a solve leave them, which a pass over the slots can tell,
// each node's arcs that a search may follow are first written, in list
// order, as a range of entries over the arc records' link fields, and the
// searches read ranges; the links are rebuilt afterwards, the same lists as
// before. The regions, and with them the labels, are those the lists give.
#include "solver/prefetch.h"
#include "solver/qpbo.h"

namespace qpbo {

namespace {

// f(k, c) for every slot k below `used` of both copies c, by slot (the
// last first when `down`).
template <typename F>
void each_arc(std::size_t used, bool down, F f) {
    for (std::size_t j = 0; j < used; ++j) {
        const std::size_t k = down ? used - 1 - j : j;
        f(k, 0);
        f(k, 1);
    }
}

// f(v) for every node of both copies, nodes[0] first.
template <typename Node, typename F>
void each_node(Node* const* nodes, Node* const* node_last, F f) {
    for (int c = 0; c < 2; ++c)
        for (Node* v = nodes[c]; v < node_last[c]; ++v) f(v);
}

}  // namespace

// Iterative depth-first search from s over the arcs a (to j) that follow(a, j)
// accepts; enter(j) is called as j is reached, finish(i) as i is left. The
// recursion lives in the nodes (dfs_parent, dfs_arc), so nothing is
// allocated and no call stack grows with the graph.
template <typename REAL>
template <bool RANGES, typename Follow, typename Enter, typename Finish>
void QpboSolver<REAL>::depth_first(Node* s, Follow follow, Enter enter, Finish finish) {
    const auto after = [this](ArcRef r) -> ArcRef {
        const Arc* a = arc_at(r);
        if constexpr (RANGES) return (a->next_out & ENTRY_LAST) ? REF_NULL : r + ARC_REF_STEP;
        else return a->next_out;
    };
    s->dfs_parent = ref_of(s);
    s->dfs_arc = s->first;
    Node* i = s;
    for (;;) {
        if (!i->dfs_arc) {
            finish(i);
            if (i->dfs_parent == ref_of(i)) return;
            i = node_at(i->dfs_parent);
            i->dfs_arc = after(i->dfs_arc);
            continue;
        }
        const Arc* a = arc_at(i->dfs_arc);
        // The line 256 bytes on in the range, which the search reads next
        // unless it descends.
        if constexpr (RANGES) QPBO_PREFETCH(reinterpret_cast<const char*>(a) + 256);
        Node* j = node_at(RANGES ? a->sister : a->head);
        if (!follow(a, j)) {
            i->dfs_arc = after(i->dfs_arc);
            continue;
        }
        enter(j);
        j->dfs_parent = ref_of(i);
        j->dfs_arc = j->first;
        i = j;
    }
}

// The order of a list after a build and a solve: a list of nodes[0] holds its
// arcs into nodes[1] (linked as the second stage began, the last slot first)
// before those within nodes[0] (linked as they were added, the last slot
// first); a list of nodes[1] holds all its arcs by slot, the last first.
// Where every list is in that order (one pass over the slots compares each
// link with the one a rebuild would make), each node's arcs that a search
// may follow (both ends unlabelled, residual capacity one way or the other)
// go, in list order, into a range of the array that holds as many arcs with
// tails in the node's copy as it has slots: an entry's head in a record's
// sister field, its flags in its next_out; the node's first is the range's
// start. Arcs and nodes are read in slot and node order only.
template <typename REAL>
bool QpboSolver<REAL>::lay_out_ranges() {
    if (first_free || arc_unused() == 0 || !links_in_built_order<false>()) return false;
    write_ranges();
    ++weak_range_runs;
    return true;
}

// The slots visited as a rebuild in the order of a build and a solve links
// them: in each node, dfs_arc follows the arcs within the copy, dfs_parent
// those across, and queue_next keeps the first of those across, whose link
// leads to the last of the others. REBUILD writes every link (and every
// sister field, from the slots) so; else each link is compared with the one
// the rebuild would make, and the result says whether all agree.
template <typename REAL>
template <bool REBUILD>
bool QpboSolver<REAL>::links_in_built_order() {
    each_node(nodes, node_last, [](Node* v) {
        v->dfs_arc = REF_NULL;
        v->dfs_parent = REF_NULL;
        v->queue_next = REF_NULL;
    });
    bool same = true;
    const auto link = [&same](Arc* x, ArcRef to) {
        if constexpr (REBUILD) x->next_out = to;
        else same &= x->next_out == to;
    };
    each_arc(std::size_t(arc_unused()), false, [&](std::size_t k, int c) {
        Arc* x = &arcs[c][k];
        Arc* sister = &arcs[c][k ^ 1];
        if constexpr (REBUILD) x->sister = ref_of(sister);
        Node* tail = head_of(sister);
        if (!links_across(tail, head_of(x))) {
            link(x, tail->dfs_arc);
            tail->dfs_arc = ref_of(x);
            return;
        }
        if (tail->dfs_parent == REF_NULL) tail->queue_next = ref_of(x);
        else link(x, tail->dfs_parent);
        tail->dfs_parent = ref_of(x);
    });
    each_node(nodes, node_last, [&](Node* v) {
        if (v->queue_next) link(arc_at(v->queue_next), v->dfs_arc);
        const ArcRef top = v->queue_next ? v->dfs_parent : v->dfs_arc;
        if constexpr (REBUILD) v->first = top;
        else same &= v->first == top;
        v->queue_next = REF_NULL;
    });
    return same;
}

// The flags of the arc in slot k of copy c if it is to be an entry (both ends
// open, residual capacity one way or the other), else 0.
template <typename REAL>
std::uint32_t QpboSolver<REAL>::entry_flags(std::size_t k, int c) const {
    const Arc* x = &arcs[c][k];
    const Arc* sister = &arcs[c][k ^ 1];
    const Node* tail = head_of(sister);
    const Node* head = head_of(x);
    if ((IsNode0(tail) ? tail : tail - node_shift)->label >= 0) return 0;
    if ((IsNode0(head) ? head : head - node_shift)->label >= 0) return 0;
    return (x->r_cap > 0 ? ENTRY_FORWARD : 0u) | (sister->r_cap > 0 ? ENTRY_BACKWARD : 0u);
}

// Each node's entries counted (all in its region field, those across in its
// dfs_parent field), then its range's start in first; while the entries are
// written, dfs_arc is the cursor of those across, dfs_parent of the others.
// A copy's arcs are tails in it exactly as often as it has slots, so its
// ranges fit.
template <typename REAL>
void QpboSolver<REAL>::start_ranges() {
    constexpr std::uint32_t step = ARC_REF_STEP;
    each_node(nodes, node_last, [](Node* v) {
        v->region = 0;
        v->dfs_parent = 0;
        v->queue_next = REF_NULL;
    });
    each_arc(std::size_t(arc_unused()), false, [&](std::size_t k, int c) {
        if (!entry_flags(k, c)) return;
        Node* tail = head_of(&arcs[c][k ^ 1]);
        ++tail->region;
        if (links_across(tail, head_of(&arcs[c][k]))) ++tail->dfs_parent;
    });
    std::uint32_t at = 0;
    each_node(nodes, node_last, [&](Node* v) {
        if (v == nodes[0] || v == nodes[1]) at = ref_of(arcs[v == nodes[0] ? 0 : 1]);
        const std::uint32_t count = static_cast<std::uint32_t>(v->region);
        const std::uint32_t count_across = v->dfs_parent;
        v->first = count ? at : REF_NULL;
        v->dfs_arc = at;
        v->dfs_parent = at + count_across * step;
        at += count * step;
    });
}

// The entries, the last slot first: each range in its list's order. The
// writes touch link fields only, which this pass does not read.
template <typename REAL>
void QpboSolver<REAL>::write_ranges() {
    constexpr std::uint32_t step = ARC_REF_STEP;
    start_ranges();
    each_arc(std::size_t(arc_unused()), true, [&](std::size_t k, int c) {
        const std::uint32_t flags = entry_flags(k, c);
        if (!flags) return;
        const Arc* x = &arcs[c][k];
        Node* tail = head_of(&arcs[c][k ^ 1]);
        ArcRef& cursor = links_across(tail, head_of(x)) ? tail->dfs_arc : tail->dfs_parent;
        Arc* e = arc_at(cursor);
        cursor += step;
        e->sister = x->head;
        e->next_out = flags;
    });
    each_node(nodes, node_last, [&](const Node* v) {
        if (v->first) arc_at(v->dfs_parent - step)->next_out |= ENTRY_LAST;
    });
}

// Every record given back: the sister fields from the slots, and each link
// as the rebuild that lay_out_ranges compared with makes it. The search's
// fields are spent by now; queue_next ends null.
template <typename REAL>
void QpboSolver<REAL>::restore_lists_after_ranges() {
    links_in_built_order<true>();
}

// Copies of labelled variables are excluded (their own parent, region 0);
// the others start unvisited and unplaced. Returns how many variables are
// open.
template <typename REAL>
std::int64_t QpboSolver<REAL>::start_searches() {
    std::int64_t open = 0;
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
            ++open;
        }
    }
    return open;
}

// The two searches, over the ranges or the lists.
template <typename REAL>
template <bool RANGES>
void QpboSolver<REAL>::number_regions() {
    // First search: push every node on the finish stack as it finishes.
    NodeRef stack = REF_NULL;
    for (int k = 0; k < 2; ++k) {
        for (Node* s = nodes[k]; s < node_last[k]; ++s) {
            if (s->dfs_parent) continue;
            depth_first<RANGES>(
                s,
                [](const Arc* a, const Node* j) {
                    return (RANGES ? (a->next_out & ENTRY_FORWARD) != 0 : a->r_cap > 0) && !j->dfs_parent;
                },
                [](Node*) {},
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
        depth_first<RANGES>(
            s,
            [this](const Arc* a, const Node* j) {
                return (RANGES ? (a->next_out & ENTRY_BACKWARD) != 0 : sister_of(a)->r_cap > 0) &&
                       j->region < 0;
            },
            [&](Node* j) { j->region = region_count; }, [](Node*) {});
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

    const std::int64_t open = start_searches();
    // The ranges' passes read every slot, where the searches walk the lists
    // of the open variables only (on a grid of non-submodular terms with 4%
    // of its variables open, 10 to 19 ms in the lists against about 30 for
    // the ranges), and a list of a few arcs in nearby slots is walked about
    // as fast as a range is read (four-connected grids): they are tried
    // once a quarter of the variables is open and a node has more than six
    // arcs on average. Trying spends the search fields.
    const bool try_ranges = weak_searches == 2 || (weak_searches == 0 && 4 * open >= node_num &&
                                                   std::int64_t(arc_unused()) > 6 * std::int64_t(node_num));
    if (try_ranges && lay_out_ranges()) {
        start_searches();
        number_regions<true>();
        restore_lists_after_ranges();
    } else {
        if (try_ranges) start_searches();
        number_regions<false>();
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

#define QPBO_INSTANTIATE(R)                                    \
    template void QpboSolver<R>::FindWeakPersistencies();      \
    template bool QpboSolver<R>::lay_out_ranges();             \
    template void QpboSolver<R>::restore_lists_after_ranges(); \
    template int QpboSolver<R>::GetRegion(NodeId) const;       \
    template void QpboSolver<R>::FindWeakPersistenciesBySeed();
QPBO_FOR_EACH_REAL(QPBO_INSTANTIATE)

}  // namespace qpbo
