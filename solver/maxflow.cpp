// Augmenting-path max-flow with two search trees (one grown from the source,
// one from the sink), orphan adoption with time stamps, and reuse of the trees
// from one run to the next around the nodes that the caller marked.
//
// Speed. The whole run works on a SearchTrees object: a copy, on the stack,
// of the block pointers and of the queue / orphan / stamp state. Everything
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
#include <initializer_list>
#include <new>
#include <type_traits>

#include "solver/flow_journal.h"
#include "solver/qpbo.h"

// The augmentation and the adoption are inlined into the main loop even where
// the compiler's size heuristics would keep them apart: the saved calls and
// register spills are a measurable part of a run on large grids.
#if defined(__GNUC__)
#define QPBO_FLOW_INLINE inline __attribute__((always_inline))
#elif defined(_MSC_VER)
#define QPBO_FLOW_INLINE __forceinline
#else
#define QPBO_FLOW_INLINE inline
#endif

// The start of a reusing run stays out of the main loop's function: it runs
// once per run, and inlined it changes how the compiler lays out the loop.
#if defined(__GNUC__)
#define QPBO_FLOW_NOINLINE __attribute__((noinline))
#elif defined(_MSC_VER)
#define QPBO_FLOW_NOINLINE __declspec(noinline)
#else
#define QPBO_FLOW_NOINLINE
#endif

// The journal of probing's holds is off in every other run: its test and
// its call are kept out of the way of the main loop's code (without the
// hints the loop of a grid4 W = 512 Solve ran 4% more instructions).
#if defined(__GNUC__)
#define QPBO_UNLIKELY(c) __builtin_expect(!!(c), 0)
#define QPBO_FLOW_COLD __attribute__((cold, noinline))
#elif defined(_MSC_VER)
#define QPBO_UNLIKELY(c) (c)
#define QPBO_FLOW_COLD __declspec(noinline)
#else
#define QPBO_UNLIKELY(c) (c)
#define QPBO_FLOW_COLD
#endif

// A hint to fetch a record into the cache ahead of its use; no effect on
// what the max-flow computes.
#if defined(__GNUC__)
#define QPBO_PREFETCH(p) __builtin_prefetch(p)
#else
#define QPBO_PREFETCH(p) ((void)(p))
#endif

namespace qpbo {

namespace {

template <typename REAL>
struct SearchTrees {
    typedef QpboSolver<REAL> Solver;
    typedef typename Solver::Node Node;
    typedef typename Solver::Arc Arc;
    typedef typename Solver::OrphanItem OrphanItem;

    Node* const nb;        // node block
    Arc* const ab;         // arc block
    Node* const nodes1;    // start of nodes[1]: the boundary of IsNode0
    const int node_shift;  // distance from a node to its mate
    ChunkFreeList<OrphanItem>* const pool;
    ChunkStack<Node*>* const changed;
    const bool record;
    FlowJournal<REAL>* const journal;  // null unless probing holds a variable
    Node* queue_front[2];
    Node* queue_last[2];
    OrphanItem* orphan_head;
    OrphanItem* orphan_tail;
    int ts;
    // The node being grown, and whether its scan has to start again from its
    // first arc (see run()).
    Node* current;
    bool rescan;

    explicit SearchTrees(Solver& s)
        : nb(s.node_block),
          ab(s.arc_block),
          nodes1(s.nodes[1]),
          node_shift(s.node_shift),
          pool(s.orphan_pool),
          changed(s.changed_nodes),
          record(s.record_changes),
          journal(s.flow_journal),
          queue_front{s.queue_front[0], s.queue_front[1]},
          queue_last{s.queue_last[0], s.queue_last[1]},
          orphan_head(s.orphan_head),
          orphan_tail(s.orphan_tail),
          ts(s.ts_counter),
          current(nullptr),
          rescan(false) {}

    void store(Solver& s) const {
        s.queue_front[0] = queue_front[0];
        s.queue_front[1] = queue_front[1];
        s.queue_last[0] = queue_last[0];
        s.queue_last[1] = queue_last[1];
        s.orphan_head = orphan_head;
        s.orphan_tail = orphan_tail;
        s.ts_counter = ts;
    }

    // Whether a residual capacity can carry flow. Capacities are never
    // negative where the terms are built exactly; floating sums that round
    // (merging parallel edges, probing's edits) can leave an arc slightly
    // below zero, which must count as saturated rather than as residual.
    // The integer instances keep the plain test, which the compiler folds
    // into the loops' other tests.
    static bool usable(REAL c) {
        if constexpr (std::is_floating_point<REAL>::value) return c > 0;
        else return c != 0;
    }

    NodeRef ref(const Node* i) const { return Solver::node_ref_in(nb, i); }
    Node* node(NodeRef r) const { return Solver::node_in(nb, r); }
    Arc* arc(ArcRef r) const { return Solver::arc_in(ab, r); }

    // ------------------------------------------------------ small operations
    // r is the reference of i; callers that have it at hand pass it and save
    // the division that recomputes it.
    void make_active(Node* i, NodeRef r) {
        if (!i->queue_next) {
            if (queue_last[1]) queue_last[1]->queue_next = r;
            else queue_front[1] = i;
            queue_last[1] = i;
            i->queue_next = r;
        }
    }
    void make_active(Node* i) { make_active(i, ref(i)); }

    Node* pop_active() {
        for (;;) {
            Node* i = queue_front[0];
            if (!i) {
                queue_front[0] = i = queue_front[1];
                queue_last[0] = queue_last[1];
                queue_front[1] = nullptr;
                queue_last[1] = nullptr;
                if (!i) return nullptr;
            }
            Node* next = node(i->queue_next);
            if (next == i) {
                queue_front[0] = nullptr;
                queue_last[0] = nullptr;
            } else {
                queue_front[0] = next;
            }
            i->queue_next = REF_NULL;
            if (i->parent) return i;
        }
    }

    // An orphan's arcs are scanned soon: its first one is asked for now.
    void orphan_to_front(Node* i) {
        QPBO_PREFETCH(arc(i->first));
        i->parent = PARENT_ORPHAN;
        OrphanItem* np = pool->Acquire();
        np->node = i;
        np->next = orphan_head;
        orphan_head = np;
    }

    void orphan_to_back(Node* i) {
        QPBO_PREFETCH(arc(i->first));
        i->parent = PARENT_ORPHAN;
        OrphanItem* np = pool->Acquire();
        np->node = i;
        np->next = nullptr;
        if (orphan_tail) orphan_tail->next = np;
        else orphan_head = np;
        orphan_tail = np;
    }

    void note_changed(Node* i) {
        if (!record) return;
        if (i >= nodes1) i -= node_shift;
        if (!i->in_changed_list) {
            *changed->Append(1) = i;
            i->in_changed_list = 1;
        }
    }

    // ------------------------------------------------------------ augmenting
    // Saves every capacity that augmenting along `middle`'s path writes.
    QPBO_FLOW_COLD void save_path(Arc* middle) const {
        Arc* middle_sister = arc(middle->sister);
        journal->save(&middle->r_cap);
        journal->save(&middle_sister->r_cap);
        for (Node* i : {node(middle_sister->head), node(middle->head)}) {
            ArcRef p;
            for (; (p = i->parent) != PARENT_TERMINAL; i = node(arc(p)->head)) {
                journal->save(&arc(p)->r_cap);
                journal->save(&arc(arc(p)->sister)->r_cap);
            }
            journal->save(&i->tr_cap);
        }
    }

    // `middle` runs from s (source tree) to t (sink tree).
    QPBO_FLOW_INLINE void augment_path(Arc* middle) {
        if (QPBO_UNLIKELY(journal != nullptr)) save_path(middle);
        Arc* middle_sister = arc(middle->sister);
        Node* const s = node(middle_sister->head);
        Node* const t = node(middle->head);
        REAL bottleneck = middle->r_cap;

        Node* i;
        ArcRef p;
        for (i = s; (p = i->parent) != PARENT_TERMINAL; i = node(arc(p)->head)) {
            const REAL c = arc(arc(p)->sister)->r_cap;
            if (bottleneck > c) bottleneck = c;
        }
        if (bottleneck > i->tr_cap) bottleneck = i->tr_cap;
        for (i = t; (p = i->parent) != PARENT_TERMINAL; i = node(arc(p)->head)) {
            const REAL c = arc(p)->r_cap;
            if (bottleneck > c) bottleneck = c;
        }
        if (bottleneck > -i->tr_cap) bottleneck = -i->tr_cap;

        middle_sister->r_cap += bottleneck;
        middle->r_cap -= bottleneck;

        for (i = s; (p = i->parent) != PARENT_TERMINAL;) {
            Arc* a = arc(p);
            Arc* b = arc(a->sister);
            Node* j = node(a->head);
            a->r_cap += bottleneck;
            b->r_cap -= bottleneck;
            if (b->r_cap == 0) orphan_to_front(i);
            i = j;
        }
        i->tr_cap -= bottleneck;
        if (i->tr_cap == 0) orphan_to_front(i);

        for (i = t; (p = i->parent) != PARENT_TERMINAL;) {
            Arc* a = arc(p);
            Node* j = node(a->head);
            arc(a->sister)->r_cap += bottleneck;
            a->r_cap -= bottleneck;
            if (a->r_cap == 0) orphan_to_front(i);
            i = j;
        }
        i->tr_cap += bottleneck;
        if (i->tr_cap == 0) orphan_to_front(i);
    }

    // -------------------------------------------------------------- adoption
    // Distance of j's origin, stamping the roots met on the way; unreachable
    // when the walk ends at an orphan, or once it is `bound` long: such a
    // candidate cannot beat the best one found (ties keep the earlier arc),
    // so its walk is cut short and left unstamped.
    int origin_distance(Node* j, int bound) const {
        int d = 0;
        for (;;) {
            if (j->stamp == ts) return d + j->distance;
            const ArcRef p = j->parent;
            if (++d >= bound) return DIST_UNREACHABLE;
            if (p >= PARENT_ORPHAN) {  // the two reserved values, above every arc
                if (p == PARENT_ORPHAN) return DIST_UNREACHABLE;
                j->stamp = ts;
                j->distance = 1;
                return d;
            }
            j = node(arc(p)->head);
        }
    }

    // Stamps the path from j up to the first stamped node with exact distances.
    void stamp_path(Node* j, int d) const {
        for (; j->stamp != ts; j = node(arc(j->parent)->head)) {
            j->stamp = ts;
            j->distance = d--;
        }
    }

    // Adoption of an orphan of the sink tree (SINK) or of the source tree: the
    // two are mirror images. Residual capacity toward the orphan's tree runs
    // along the arc itself in the sink tree and along its sister in the source
    // tree.
    template <bool SINK>
    // Long on purpose: inlined into the main loop whole; its steps share the scan state.
    // NOLINTNEXTLINE(readability-function-cognitive-complexity)
    QPBO_FLOW_INLINE void adopt_orphan(Node* i) {
        const auto residual = [this](const Arc* a0) { return SINK ? a0->r_cap : arc(a0->sister)->r_cap; };
        ArcRef best = REF_NULL;
        int d_min = DIST_UNREACHABLE;
        for (ArcRef r = i->first; r;) {
            Arc* a0 = arc(r);
            if (usable(residual(a0))) {
                Node* j = node(a0->head);
                // A child of i (its tree arc is a0's sister) needs no walk:
                // the walk would end at i, an orphan.
                const ArcRef p = j->parent;
                if (p && p != a0->sister && bool(j->is_sink) == SINK) {
                    const int d = origin_distance(j, d_min);
                    if (d < DIST_UNREACHABLE) {
                        if (d < d_min) {
                            best = r;
                            d_min = d;
                        }
                        stamp_path(j, d);
                        // 1 is the least distance: the arcs left could
                        // neither win nor, with the walks cut at 1, stamp.
                        if (d == 1) break;
                    }
                }
            }
            r = a0->next_out;
        }
        i->parent = best;
        if (best) {
            i->stamp = ts;
            i->distance = d_min + 1;
            return;
        }
        note_changed(i);
        for (ArcRef r = i->first; r;) {
            Arc* a0 = arc(r);
            Node* j = node(a0->head);
            const ArcRef p = j->parent;
            if (p && bool(j->is_sink) == SINK) {
                if (usable(residual(a0))) {
                    if (j == current) rescan = true;
                    make_active(j, a0->head);
                }
                // j is i's child exactly when its tree arc is the sister of
                // one of i's arcs (with parallel edges, of just one of them),
                // and the sister reference lies next to a0: no load of j's
                // tree arc.
                if (p == a0->sister) orphan_to_back(j);
            }
            r = a0->next_out;
        }
    }

    QPBO_FLOW_INLINE void adopt_source_orphan(Node* i) { adopt_orphan<false>(i); }
    QPBO_FLOW_INLINE void adopt_sink_orphan(Node* i) { adopt_orphan<true>(i); }

    QPBO_FLOW_INLINE void adopt(Node* i) {
        if (i->is_sink) adopt_sink_orphan(i);
        else adopt_source_orphan(i);
    }

    // Takes the front item off the orphan list and gives it back to the pool.
    Node* take_orphan() {
        OrphanItem* np = orphan_head;
        orphan_head = np->next;
        Node* i = np->node;
        pool->Release(np);
        if (!orphan_head) orphan_tail = nullptr;
        return i;
    }

    // Adoption after an augmentation: the orphans of the path one at a time,
    // each followed by the orphans its own adoption creates.
    QPBO_FLOW_INLINE void process_orphans() {
        while (OrphanItem* first = orphan_head) {
            OrphanItem* rest = first->next;
            first->next = nullptr;
            while (orphan_head) adopt(take_orphan());
            orphan_head = rest;
        }
    }

    // ------------------------------------------------------------- growing
    // Scans i's arcs from `at` on; returns the middle arc (source side to
    // sink side) of a path, with `at` left on the arc of i's list where it
    // was found, or null. The two trees are mirror images: residual capacity
    // away from the root runs along the arc in the source tree and along its
    // sister in the sink tree, which is then also the path's middle arc.
    template <bool SINK>
    Arc* grow_tree(ArcRef& at, std::int32_t ts_i, std::int32_t dist_i) {
        for (ArcRef r = at; r;) {
            Arc* a = arc(r);
            Arc* const away = SINK ? arc(a->sister) : a;
            if (usable(away->r_cap)) {
                Node* j = node(a->head);
                if (!j->parent) {
                    j->is_sink = SINK;
                    j->parent = a->sister;
                    j->stamp = ts_i;
                    j->distance = dist_i + 1;
                    make_active(j, a->head);
                    note_changed(j);
                } else if (bool(j->is_sink) != SINK) {
                    at = r;
                    return away;
                } else if (j->stamp <= ts_i && j->distance > dist_i) {
                    j->parent = a->sister;
                    j->stamp = ts_i;
                    j->distance = dist_i + 1;
                }
            }
            r = a->next_out;
        }
        return nullptr;
    }

    Arc* grow(Node* i, ArcRef& at) {
        const std::int32_t ts_i = i->stamp;
        const std::int32_t dist_i = i->distance;
        return !i->is_sink ? grow_tree<false>(at, ts_i, dist_i) : grow_tree<true>(at, ts_i, dist_i);
    }

    // ------------------------------------------------------ initialisation
    void init_node(Node* i, NodeRef r) {
        i->queue_next = REF_NULL;
        i->marked = 0;
        i->in_changed_list = 0;
        i->stamp = 0;
        if (i->tr_cap > 0) {
            i->is_sink = 0;
            i->parent = PARENT_TERMINAL;
            make_active(i, r);
            i->distance = 1;
        } else if (i->tr_cap < 0) {
            i->is_sink = 1;
            i->parent = PARENT_TERMINAL;
            make_active(i, r);
            i->distance = 1;
        } else {
            i->parent = REF_NULL;
        }
    }

    void init_maxflow(Solver& s) {
        queue_front[0] = queue_front[1] = nullptr;
        queue_last[0] = queue_last[1] = nullptr;
        orphan_head = nullptr;
        orphan_tail = nullptr;
        ts = 0;
        const int arrays = s.stage == 1 ? 2 : 1;
        for (int k = 0; k < arrays; ++k) {
            NodeRef r = ref(s.nodes[k]);
            for (Node* i = s.nodes[k]; i < s.node_last[k]; ++i, r += Solver::NODE_REF_STEP) init_node(i, r);
        }
    }

    // Long on purpose: one pass over the queued nodes, kept whole out of line (bench/README.md).
    // NOLINTNEXTLINE(readability-function-cognitive-complexity)
    QPBO_FLOW_NOINLINE void init_maxflow_reuse(Solver& s) {
        Node* i = queue_front[1];
        queue_front[0] = queue_front[1] = nullptr;
        queue_last[0] = queue_last[1] = nullptr;
        orphan_head = nullptr;
        orphan_tail = nullptr;
        ++ts;

        while (i) {
            const NodeRef next_ref = i->queue_next;
            Node* next = next_ref == ref(i) ? nullptr : node(next_ref);
            const Node* i0 = i < nodes1 ? i : i - node_shift;
            if (i0->is_removed) {
                i = next;
                continue;
            }
            i->queue_next = REF_NULL;
            i->marked = 0;
            make_active(i);

            if (i->tr_cap == 0) {
                if (i->parent) orphan_to_back(i);
                i = next;
                continue;
            }
            // i becomes a root of the tree of its terminal. Where it moves
            // between trees, its children are orphaned and the neighbours of
            // the other tree that could now reach it are woken.
            const bool sink = i->tr_cap < 0;
            if (!i->parent || bool(i->is_sink) != sink) {
                i->is_sink = sink;
                for (ArcRef r = i->first; r;) {
                    Arc* a = arc(r);
                    Node* j = node(a->head);
                    if (!j->marked) {
                        if (j->parent == a->sister) orphan_to_back(j);
                        // residual from the source side to the sink side
                        const Arc* across = sink ? arc(a->sister) : a;
                        if (j->parent && bool(j->is_sink) != sink && across->r_cap > 0)
                            make_active(j, a->head);
                    }
                    r = a->next_out;
                }
                note_changed(i);
            }
            i->parent = PARENT_TERMINAL;
            i->stamp = ts;
            i->distance = 1;
            i = next;
        }

        const int stage = s.stage;
        QPBO_REQUIRE(stage == 1);

        while (orphan_head) adopt(take_orphan());
    }

    // Start of a run after enter_second_stage: every tree arc kept its
    // residual capacity and every root its terminal one, so the trees stand
    // as they are. The first stage ended with no path left and no tree able
    // to grow, and the second copy mirrors the first, so the only arcs that
    // can extend a tree or close a path are the new ones across the copies,
    // the non-submodular terms' arcs. Those are taken up here, straight from
    // the arc array, and the run goes on from the nodes they reach. The
    // queued (marked) nodes, most nodes of both copies on a grid with 30%
    // non-submodular terms, need not grow again: every other arc of theirs
    // was scanned to no effect in the first stage. init_maxflow_reuse would
    // even orphan every marked non-root and adopt it anew.
    void init_continue(Solver& s) {
        orphan_head = nullptr;
        orphan_tail = nullptr;
        for (Node* i = queue_front[1]; i;) {
            i->marked = 0;
            Node* next = node(i->queue_next);
            i->queue_next = REF_NULL;
            i = next == i ? nullptr : next;
        }
        queue_front[0] = queue_front[1] = nullptr;
        queue_last[0] = queue_last[1] = nullptr;

        const int mate_shift = s.arc_mate_shift;
        for (Arc* a0 = s.arcs[0]; a0 < s.arc_end[0]; a0 += 2) {
            if (!a0->sister || node(a0->head) < nodes1) continue;  // free, or submodular
            Arc* a1 = a0 + mate_shift;
            resume_across(a0);
            resume_across(a0 + 1);
            resume_across(a1);
            resume_across(a1 + 1);
        }
    }

    // What growing the tail of a would do with a alone: the head joins the
    // tail's tree, or a closes a path, augmented until a no longer does.
    void resume_across(Arc* a) {
        for (;;) {
            Arc* b = arc(a->sister);
            Node* u = node(b->head);
            if (!u->parent) return;
            // Residual capacity toward u's tree: along a out of the source
            // tree, along its sister into the sink tree.
            const bool sink = u->is_sink;
            Arc* const toward = sink ? b : a;
            if (!usable(toward->r_cap)) return;
            Node* v = node(a->head);
            if (!v->parent) {
                v->is_sink = sink;
                v->parent = a->sister;
                v->stamp = u->stamp;
                v->distance = u->distance + 1;
                make_active(v, a->head);
                note_changed(v);
                return;
            }
            if (bool(v->is_sink) == sink) return;
            ++ts;                  // adoption below must not trust the stamps of earlier ones
            augment_path(toward);  // from the source side to the sink side
            process_orphans();
        }
    }

    // ------------------------------------------------------------ main loop
    // On large graphs the loop waits mostly for memory: each grown node sends
    // it to the node's record, then along the chain of its arcs. The nodes
    // next in the queue are known, so their records and first arcs are asked
    // for while the current node is grown: the first arcs of the next two
    // nodes and the record of the third (whose first arc follows a pop later).
    // The next node's first arc was asked for one pop earlier, so it is read
    // now to ask also for the heads of its first two arcs and for its third
    // arc (on a grid in another cache line than the first two); the null
    // reference leads to the zeroed dummy arc, so the reading needs no test.
    // The hints stay inline: a helper holding only prefetches has no effect a
    // compiler must keep (bench/README.md says what they gain).
    //
    // After an augmentation the current node's scan goes on from the arc of
    // the path, not from the start of its list, and still finds what a scan
    // from the start would: the arcs before it were saturated or led into
    // its own tree, and the augmentation and the adoptions change neither
    // (they touch no arc of the current node except the path's two, and no
    // node leaves a tree except by being set free). Nor would those arcs
    // take part in shortening the tree: a neighbour that adoption moved is
    // stamped with the newest time, which growth never replaces. So the scan
    // starts again only when a neighbour was set free or the current node's
    // own stamp or distance changed.
    void run() {
        ArcRef at = REF_NULL;
        for (;;) {
            Node* i = current;
            if (i) {
                i->queue_next = REF_NULL;
                if (!i->parent) i = nullptr;
                else if (rescan) at = i->first;
            }
            if (!i) {
                i = pop_active();
                if (!i) break;
                at = i->first;
                if (Node* n1 = queue_front[0]) {
                    const Arc* a1 = arc(n1->first);
                    const Arc* a2 = arc(a1->next_out);
                    QPBO_PREFETCH(arc(a2->next_out));
                    QPBO_PREFETCH(node(a1->head));
                    QPBO_PREFETCH(node(a2->head));
                    Node* n2 = node(n1->queue_next);
                    QPBO_PREFETCH(arc(n2->first));
                    QPBO_PREFETCH(node(n2->queue_next));
                }
            }
            Arc* middle = grow(i, at);
            ++ts;
            if (middle) {
                i->queue_next = ref(i);  // the current node: self-linked, in no list
                current = i;
                rescan = false;
                const std::int32_t ts_i = i->stamp, dist_i = i->distance;
                augment_path(middle);
                process_orphans();
                if (i->stamp != ts_i || i->distance != dist_i) rescan = true;
            } else {
                current = nullptr;
            }
        }
    }
};

}  // namespace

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
    for (Arc* a = arcs[0]; a < arc_end[0]; a += 2) {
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
            r = a->next_out;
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
    maxflow_detail::run_from(*this, reuse_trees ? maxflow_detail::Start::reuse : maxflow_detail::Start::fresh,
                             record);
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
    template void QpboSolver<R>::push_short_paths();           \
    template void QpboSolver<R>::push_cross_paths();           \
    template void QpboSolver<R>::restamp_trees();              \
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
