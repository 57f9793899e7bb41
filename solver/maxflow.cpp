// Augmenting-path max-flow with two search trees (one grown from the source,
// one from the sink), orphan adoption with time stamps, and reuse of the trees
// from one run to the next around the nodes that the caller marked.
//
// Speed. The whole run works on a SearchTrees object (search_trees.h, shared
// with maxflow_near.cpp, the run from scratch for graphs that look random):
// a copy, on the stack, of the block pointers and of the queue / orphan /
// stamp state. Everything
// the main loop touches is reached through its locals, never through the
// solver object, and every small operation is an inline member of it, so the
// loop is one function with no calls except into the orphan adoption and the
// pools' rare chunk allocation. The solver's own member functions of the same
// names are thin wrappers that load the state, do one operation and store it
// back; they exist for the other parts of the solver and for tests.
//
// Nodes and arcs are addressed by 32-bit references into the node and arc
// blocks (record 0 of each block is a dummy for null), counted in units of 4
// or 8 bytes; `node(ref)` and `arc(ref)` turn them into addresses.
#include <algorithm>

#include "solver/search_trees.h"

namespace qpbo {

// A non-submodular term (i, j) is the arc pair i -> mate(j), mate(j) -> i
// here, mirrored as j -> mate(i), mate(i) -> j in the second copy. Flow d
// from the source into i and j goes over the first arc and its mirror to the
// sinks of mate(j) and mate(i); flow d into mate(j) and mate(i) goes the other
// way. In the first copy's terms either is one change of the two terminal
// capacities and of the arc pair, which leaves every labelling's energy as it
// was.
template <typename REAL>
void QpboSolver<REAL>::push_cross_paths() {
    if (all_submodular) return;
    Arc* const end = used_arc_end();
    for (Arc* a = arcs[0]; a < end; a += 2) {
        if (!a->sister || IsNode0(head_of(a))) continue;  // free, or submodular
        Arc* b = a + 1;                                   // the sister, toward i
        Node* i = head_of(b);
        Node* j = GetMate1(head_of(a));
        if (i->tr_cap > 0 && j->tr_cap > 0 && a->r_cap > 0) {
            REAL d = i->tr_cap;
            if (j->tr_cap < d) d = j->tr_cap;
            if (a->r_cap < d) d = a->r_cap;
            i->tr_cap -= d;
            j->tr_cap -= d;
            a->r_cap -= d;
            b->r_cap += d;
        } else if (i->tr_cap < 0 && j->tr_cap < 0 && b->r_cap > 0) {
            REAL d = -i->tr_cap;
            if (-j->tr_cap < d) d = -j->tr_cap;
            if (b->r_cap < d) d = b->r_cap;
            i->tr_cap += d;
            j->tr_cap += d;
            b->r_cap -= d;
            a->r_cap += d;
        }
    }
}

template <typename REAL>
template <bool BY_NODE>
void QpboSolver<REAL>::push_short_paths() {
    for (Node* i = nodes[0]; i < node_last[0]; ++i) {
        if (!(i->tr_cap > 0)) continue;
        for (ArcRef r = i->first; r;) {
            Arc* a = arc_at(r);
            Node* j = head_of(a);
            if (j->tr_cap < 0 && a->r_cap > 0) {
                REAL d = i->tr_cap;
                if (-j->tr_cap < d) d = -j->tr_cap;
                if (a->r_cap < d) d = a->r_cap;
                a->r_cap -= d;
                sister_of(a)->r_cap += d;
                i->tr_cap -= d;
                j->tr_cap += d;
                if (i->tr_cap == 0) break;
            }
            r = SearchTrees<REAL>::template next_arc<BY_NODE>(a, r);
        }
    }
}

// Time stamps are 32-bit and only a run without reuse resets them, so a long
// series of reusing runs (probing a very large graph) would make them wrap.
// Before that, every tree node gets its exact distance under one fresh stamp:
// a node's distance then exceeds its parent's, the order that growth and
// adoption rely on to keep the trees free of cycles.
template <typename REAL>
void QpboSolver<REAL>::restamp_trees() {
    const int arrays = stage == 1 ? 2 : 1;
    for (int k = 0; k < arrays; ++k)
        for (Node* i = nodes[k]; i < node_last[k]; ++i) i->stamp = 0;
    const auto removed = [this](Node* i) { return (IsNode0(i) ? i : GetMate1(i))->is_removed; };
    SearchTrees<REAL> t(*this);
    t.ts = 1;
    for (int k = 0; k < arrays; ++k) {
        for (Node* i = nodes[k]; i < node_last[k]; ++i) {
            if (!i->parent || i->stamp == t.ts || removed(i)) continue;
            // Between runs there are no orphans: every walk ends at a root or
            // at a node stamped on the way.
            t.stamp_path(i, t.origin_distance(i, DIST_UNREACHABLE));
        }
    }
    t.store(*this);
}

// Whether the live graph looks like a random graph of at least about six
// neighbours per node rather than a grid or another graph of local
// neighbourhoods: from a few nodes spread over the array, the two-arc walks
// (not back to their start) end on nearly as many distinct nodes as there are
// walks, while on grids squares and triangles bring most of them together
// (grid4: 8 of 12, grid8: at most 24 of 56; a random graph of degree 10:
// about 89 of 90), and there are at least 30 walks per node sampled. Near
// adoption lost on random graphs of two to four and a half neighbours per
// node and won from about six on (bench/README.md). At most about 16,000
// arc reads; only runs from scratch ask.
template <typename REAL>
QPBO_FLOW_NOINLINE bool QpboSolver<REAL>::looks_random() const {
    constexpr int SAMPLES = 16, MAX_DEGREE = 32, MAX_WALKS = MAX_DEGREE * MAX_DEGREE;
    const std::int64_t n = node_last[0] - nodes[0];
    std::int64_t walks = 0, distinct = 0, sampled = 0;
    NodeRef ends[MAX_WALKS];
    for (int k = 0; k < SAMPLES && n > 0; ++k) {
        const Node* v = nodes[0] + (std::int64_t(k) * n) / SAMPLES;
        const NodeRef rv = ref_of(v);
        int degree = 0;
        for (ArcRef r = v->first; r && degree <= MAX_DEGREE; r = arc_at(r)->next_out) ++degree;
        if (degree < 2 || degree > MAX_DEGREE) continue;
        ++sampled;
        int m = 0;
        for (ArcRef r = v->first; r; r = arc_at(r)->next_out) {
            const Node* u = head_of(arc_at(r));
            for (ArcRef r2 = u->first; r2 && m < MAX_WALKS; r2 = arc_at(r2)->next_out) {
                const NodeRef w = arc_at(r2)->head;
                if (w != rv) ends[m++] = w;
            }
        }
        std::sort(ends, ends + m);
        walks += m;
        distinct += std::unique(ends, ends + m) - ends;
    }
    return walks >= 64 && walks >= 30 * sampled && distinct * 10 >= walks * 9;
}

namespace maxflow_detail {

// How a run starts: from scratch, from the trees of the last run around the
// marked nodes, or from the trees as they stand (after enter_second_stage).
enum class Start { fresh, reuse, resume };

template <typename REAL>
void run_from(QpboSolver<REAL>& q, Start start, bool record) {
    typedef QpboSolver<REAL> Solver;
    if (!q.orphan_pool)
        q.orphan_pool = make_pool<ChunkFreeList<typename Solver::OrphanItem>>(128, q.error_callback);
    if (q.maxflow_runs == 0) {
        start = Start::fresh;
        record = false;
    }
    q.record_changes = record;
    if (record && !q.changed_nodes) {
        q.changed_nodes = make_pool<ChunkStack<typename Solver::Node*>>(128, q.error_callback);
    }

    SearchTrees<REAL> t(q);
    if (start == Start::reuse) t.init_maxflow_reuse(q);
    else if (start == Start::resume) t.init_continue(q);
    else t.init_maxflow(q);
    t.run();
    t.store(q);
    if (q.ts_counter >= Solver::RESTAMP_AT) q.restamp_trees();

    if (start == Start::fresh || q.maxflow_runs % 64 == 0) {
        destroy_pool(q.orphan_pool);
    }
    ++q.maxflow_runs;
}

}  // namespace maxflow_detail

template <typename REAL>
void QpboSolver<REAL>::run_maxflow(bool reuse_trees, bool record) {
    using maxflow_detail::Start;
    // Runs that reuse trees keep the plain adoption: they are short, and
    // probing and the move make hundreds of thousands of them; only
    // probing's holds (the journal on) take near adoption, whose orphans
    // there are nearly all set free in any case (maxflow_near.cpp). (A
    // reusing run without an earlier one is a run from scratch, plain.)
    if (!reuse_trees && !record && (adoption_rule == 0 ? looks_random() : adoption_rule == 1))
        maxflow_detail::run_near_from_scratch(*this, false);
    else if (reuse_trees && record && flow_journal && maxflow_runs > 0 && adoption_rule != 2)
        maxflow_detail::run_near_reuse(*this);
    else maxflow_detail::run_from(*this, reuse_trees ? Start::reuse : Start::fresh, record);
}

// The shape is told before the one-arc paths are pushed (they change no
// list), so that on a random-looking graph the pushes too read each node's
// arcs side by side (maxflow_near.cpp); the grids push and run as before.
// A first copy of more than six arcs per node that does not look random
// (an eight-connected grid), of submodular terms only (the arcs of the
// others would move far), runs with its arcs ordered by node as well, and
// the plain adoption: on `grid8` the run saves more than the two moves cost,
// on four-connected grids the moves cost more than the run saves
// (bench/README.md).
template <typename REAL>
void QpboSolver<REAL>::run_first_maxflow() {
    if (adoption_rule == 0 ? looks_random() : adoption_rule == 1) {
        maxflow_detail::run_near_from_scratch(*this, true);
        return;
    }
    const bool dense = adoption_rule == 0
                           ? all_submodular && std::int64_t(arc_unused()) > 6 * (node_last[0] - nodes[0])
                           : adoption_rule == 3;
    if (dense && maxflow_detail::run_plain_by_node(*this)) return;
    push_short_paths();
    maxflow_detail::run_from(*this, maxflow_detail::Start::fresh, false);
}

template <typename REAL>
void QpboSolver<REAL>::continue_maxflow() {
    maxflow_detail::run_from(*this, maxflow_detail::Start::resume, false);
}

// The wrappers below serve the solver's other parts and tests: each loads
// the search state, does one operation and stores the state back. Those that
// take orphan items make sure the pool exists.
template <typename REAL, typename Operation>
void on_trees(QpboSolver<REAL>& q, bool takes_orphans, Operation operation) {
    if (takes_orphans && !q.orphan_pool)
        q.orphan_pool =
            make_pool<ChunkFreeList<typename QpboSolver<REAL>::OrphanItem>>(128, q.error_callback);
    SearchTrees<REAL> t(q);
    operation(t);
    t.store(q);
}

template <typename REAL>
void QpboSolver<REAL>::make_active(Node* i) {
    on_trees(*this, false, [&](SearchTrees<REAL>& t) { t.make_active(i); });
}

template <typename REAL>
typename QpboSolver<REAL>::Node* QpboSolver<REAL>::pop_active() {
    Node* i = nullptr;
    on_trees(*this, false, [&](SearchTrees<REAL>& t) { i = t.pop_active(); });
    return i;
}

template <typename REAL>
void QpboSolver<REAL>::init_maxflow() {
    on_trees(*this, false, [&](SearchTrees<REAL>& t) { t.init_maxflow(*this); });
}

template <typename REAL>
void QpboSolver<REAL>::init_maxflow_reuse() {
    on_trees(*this, true, [&](SearchTrees<REAL>& t) { t.init_maxflow_reuse(*this); });
}

template <typename REAL>
void QpboSolver<REAL>::augment_path(Arc* middle_arc) {
    on_trees(*this, true, [&](SearchTrees<REAL>& t) { t.augment_path(middle_arc); });
}

template <typename REAL>
void QpboSolver<REAL>::adopt_source_orphan(Node* i) {
    on_trees(*this, true, [&](SearchTrees<REAL>& t) { t.adopt_source_orphan(i); });
}

template <typename REAL>
void QpboSolver<REAL>::adopt_sink_orphan(Node* i) {
    on_trees(*this, true, [&](SearchTrees<REAL>& t) { t.adopt_sink_orphan(i); });
}

template <typename REAL>
void QpboSolver<REAL>::orphan_to_front(Node* i) {
    on_trees(*this, true, [&](SearchTrees<REAL>& t) { t.orphan_to_front(i); });
}

template <typename REAL>
void QpboSolver<REAL>::orphan_to_back(Node* i) {
    on_trees(*this, true, [&](SearchTrees<REAL>& t) { t.orphan_to_back(i); });
}

template <typename REAL>
void QpboSolver<REAL>::note_changed(Node* i) {
    if (record_changes && !changed_nodes) changed_nodes = make_pool<ChunkStack<Node*>>(128, error_callback);
    on_trees(*this, false, [&](SearchTrees<REAL>& t) { t.note_changed(i); });
}

template <typename REAL>
void QpboSolver<REAL>::process_orphans() {
    if (!orphan_head) return;  // items exist, so the pool does too
    on_trees(*this, false, [&](SearchTrees<REAL>& t) { t.process_orphans(); });
}

// ------------------------------------------------------------------ checking

namespace {

inline void check(bool ok, const char* text) {
    if (!ok) fatal(text);
}

}  // namespace

template <typename REAL>
// Long on purpose: the whole-state checker: one test per invariant.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
void QpboSolver<REAL>::check_consistency(Node* current_node) {
    const int arrays = stage == 1 ? 2 : 1;
    auto removed = [&](Node* i) { return IsNode0(i) ? i->is_removed : GetMate1(i)->is_removed; };

    // 1. Removed nodes have no arcs; count the queued nodes.
    long num1 = 0, total = 0;
    for (int k = 0; k < arrays; ++k) {
        for (Node* i = nodes[k]; i < node_last[k]; ++i) {
            ++total;
            if (removed(i)) {
                check(i->first == REF_NULL, "a removed node still has arcs (first is not null)");
                continue;
            }
            if (i->queue_next || i == current_node) ++num1;
        }
    }

    // 2. The two lists and the current node end self-linked where they should.
    long num2 = 0;
    for (int r = 0; r < 3; ++r) {
        Node* i = r == 2 ? current_node : queue_front[r];
        if (!i) continue;
        for (;;) {
            check((IsNode0(i) && !i->is_removed) || (!IsNode0(i) && !GetMate1(i)->is_removed),
                  "a removed node (either copy) is queued");
            ++num2;
            const NodeRef next = i->queue_next;
            if (next == ref_of(i) || next == REF_NULL || num2 > total) {
                if (r < 2)
                    check(next == ref_of(i) && i == queue_last[r],
                          "an active queue does not end, self-linked, at its queue_last");
                else check(next == ref_of(i) && i == current_node, "the current node is not self-linked");
                break;
            }
            i = node_at(next);
        }
    }
    check(num1 == num2, "nodes with queue_next set and nodes reached along the queues differ in number");

    // 3-5. Tree arcs, passive nodes, stamps.
    for (int k = 0; k < arrays; ++k) {
        for (Node* i = nodes[k]; i < node_last[k]; ++i) {
            if (removed(i)) continue;
            const ArcRef p = i->parent;
            if (p == PARENT_TERMINAL) {
                if (!i->is_sink) check(i->tr_cap > 0, "a source root has no source capacity");
                else check(i->tr_cap < 0, "a sink root has no sink capacity");
            } else if (p != REF_NULL && p != PARENT_ORPHAN) {
                if (!i->is_sink)
                    check(sister_of(arc_at(p))->r_cap > 0,
                          "a source-tree node has no residual capacity from its parent (sister of its parent "
                          "arc)");
                else
                    check(arc_at(p)->r_cap > 0,
                          "a sink-tree node has no residual capacity to its parent (its parent arc)");
            }
            if (p && !i->queue_next) {
                if (!i->is_sink) {
                    check(i->tr_cap >= 0, "a passive source-tree node has sink capacity");
                    for (Arc* a = first_of(i); a; a = next_of(a)) {
                        if (a->r_cap > 0) {
                            check(head_of(a)->parent && !head_of(a)->is_sink,
                                  "a passive source-tree node has residual capacity out of its tree");
                        }
                    }
                } else {
                    check(i->tr_cap <= 0, "a passive sink-tree node has source capacity");
                    for (Arc* a = first_of(i); a; a = next_of(a)) {
                        if (sister_of(a)->r_cap > 0) {
                            check(head_of(a)->parent && head_of(a)->is_sink,
                                  "a passive sink-tree node has residual capacity from outside its tree");
                        }
                    }
                }
            }
            if (p && p != PARENT_ORPHAN && p != PARENT_TERMINAL) {
                const Node* j = head_of(arc_at(p));
                check(i->stamp <= j->stamp, "a tree node has a newer stamp than its parent");
                if (i->stamp == j->stamp)
                    check(i->distance > j->distance, "a tree node is no farther than its parent, same stamp");
            }
        }
    }
}

#define QPBO_INSTANTIATE(R)                                    \
    template void QpboSolver<R>::run_maxflow(bool, bool);      \
    template void QpboSolver<R>::continue_maxflow();           \
    template void QpboSolver<R>::run_first_maxflow();          \
    template void QpboSolver<R>::push_short_paths<false>();    \
    template void QpboSolver<R>::push_short_paths<true>();     \
    template void QpboSolver<R>::push_cross_paths();           \
    template void QpboSolver<R>::restamp_trees();              \
    template bool QpboSolver<R>::looks_random() const;         \
    template void QpboSolver<R>::init_maxflow();               \
    template void QpboSolver<R>::init_maxflow_reuse();         \
    template void QpboSolver<R>::make_active(Node*);           \
    template QpboSolver<R>::Node* QpboSolver<R>::pop_active(); \
    template void QpboSolver<R>::augment_path(Arc*);           \
    template void QpboSolver<R>::adopt_source_orphan(Node*);   \
    template void QpboSolver<R>::adopt_sink_orphan(Node*);     \
    template void QpboSolver<R>::orphan_to_front(Node*);       \
    template void QpboSolver<R>::orphan_to_back(Node*);        \
    template void QpboSolver<R>::note_changed(Node*);          \
    template void QpboSolver<R>::process_orphans();            \
    template void QpboSolver<R>::check_consistency(Node*);
QPBO_FOR_EACH_REAL(QPBO_INSTANTIATE)

}  // namespace qpbo
