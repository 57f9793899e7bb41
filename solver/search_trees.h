// The max-flow's search state and its inline operations (SearchTrees), shared
// by the max-flow's two sources: maxflow.cpp (the driver, the plain run and
// the reuse of trees) and maxflow_near.cpp (the run from scratch with near
// adoption, compiled apart so that the plain run's code stays as it is).
// Each source gets its own copy in its unnamed namespace, as qpbo.h declares
// it. Not installed; included only by those two.
#pragma once

#include <initializer_list>
#include <new>
#include <type_traits>

#include "solver/flow_journal.h"
#include "solver/prefetch.h"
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
    // The arc after a (reference r) in its tail's list: with the arcs
    // ordered by node (BY_NODE, arc_layout.cpp) the next record unless a
    // ends its node's range; else its link.
    template <bool BY_NODE>
    static QPBO_FLOW_INLINE ArcRef next_arc(const Arc* a, ArcRef r) {
        if constexpr (BY_NODE) return (a->next_out & Solver::ARC_LAST) ? REF_NULL : r + Solver::ARC_REF_STEP;
        else return a->next_out;
    }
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
        journal->save(&middle->r_cap, &middle_sister->r_cap);
        for (Node* i : {node(middle_sister->head), node(middle->head)}) {
            ArcRef p;
            for (; (p = i->parent) != PARENT_TERMINAL; i = node(arc(p)->head)) {
                journal->save(&arc(p)->r_cap, &arc(arc(p)->sister)->r_cap);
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

    // Weighs j, reached over the arc r, as an orphan's parent: the nearest
    // to a root so far (best, d_min) wins, and the walk's nodes are
    // stamped. True when j is at distance 1, the least: the arcs left could
    // neither win nor, with the walks cut at 1, stamp.
    QPBO_FLOW_INLINE bool offers_nearest(Node* j, ArcRef r, ArcRef& best, int& d_min) const {
        const int d = origin_distance(j, d_min);
        if (d >= DIST_UNREACHABLE) return false;
        if (d < d_min) {
            best = r;
            d_min = d;
        }
        stamp_path(j, d);
        return d == 1;
    }

    // Adoption of an orphan of the sink tree (SINK) or of the source tree: the
    // two are mirror images. Residual capacity toward the orphan's tree runs
    // along the arc itself in the sink tree and along its sister in the source
    // tree. NEAR (graphs that look random, see looks_random) takes only a
    // parent that leaves the orphan at most one level deeper than it was, and
    // otherwise sets it free: there a short way back to a root is common, and
    // a deep one makes every later origin walk long, while on grids the
    // orphan's subtree would be set free and grown again (bench/README.md).
    //
    // KEEP (probing's holds, on dense graphs): the scan for a parent also
    // keeps the neighbours that setting the orphan free would visit (those
    // of its tree to be woken, its children to be orphaned), so that a
    // freed orphan needs no second pass over its arcs; the same operations
    // in the same order, so the same trees.
    static constexpr int KEEP_MAX = 128;
    template <bool SINK, bool NEAR, bool KEEP = false, bool BY_NODE = false>
    // Long on purpose: inlined into the main loop whole; its steps share the scan state.
    // NOLINTNEXTLINE(readability-function-cognitive-complexity)
    QPBO_FLOW_INLINE void adopt_orphan(Node* i) {
        const auto residual = [this](const Arc* a0) { return SINK ? a0->r_cap : arc(a0->sister)->r_cap; };
        ArcRef best = REF_NULL;
        int d_min = DIST_UNREACHABLE;
        if (NEAR && i->distance < DIST_UNREACHABLE - 1) d_min = i->distance + 1;
        NodeRef kept[KEEP ? KEEP_MAX : 1];
        unsigned char kept_as[KEEP ? KEEP_MAX : 1];
        int kept_n = 0;
        for (ArcRef r = i->first; r;) {
            Arc* a0 = arc(r);
            if constexpr (KEEP) {
                Node* j = node(a0->head);
                const ArcRef p = j->parent;
                if (p && bool(j->is_sink) == SINK) {
                    const bool wake = usable(residual(a0)), child = p == a0->sister;
                    if (kept_n < KEEP_MAX && (wake || child)) {
                        kept[kept_n] = a0->head;
                        kept_as[kept_n++] = static_cast<unsigned char>((wake ? 1 : 0) | (child ? 2 : 0));
                    } else if (wake || child) {
                        kept_n = KEEP_MAX + 1;
                    }
                    if (wake && !child && offers_nearest(j, r, best, d_min)) break;
                }
                r = next_arc<BY_NODE>(a0, r);
                continue;
            }
            if (usable(residual(a0))) {
                Node* j = node(a0->head);
                // A child of i (its tree arc is a0's sister) needs no walk:
                // the walk would end at i, an orphan.
                const ArcRef p = j->parent;
                if (p && p != a0->sister && bool(j->is_sink) == SINK && offers_nearest(j, r, best, d_min))
                    break;
            }
            r = next_arc<BY_NODE>(a0, r);
        }
        i->parent = best;
        if (best) {
            i->stamp = ts;
            i->distance = d_min + 1;
            return;
        }
        note_changed(i);
        if (KEEP && kept_n <= KEEP_MAX) {
            for (int k = 0; k < kept_n; ++k) {
                Node* j = node(kept[k]);
                if (kept_as[k] & 1) {
                    if (j == current) rescan = true;
                    make_active(j, kept[k]);
                }
                if (kept_as[k] & 2) orphan_to_back(j);
            }
            return;
        }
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
            r = next_arc<BY_NODE>(a0, r);
        }
    }

    QPBO_FLOW_INLINE void adopt_source_orphan(Node* i) { adopt_orphan<false, false>(i); }
    QPBO_FLOW_INLINE void adopt_sink_orphan(Node* i) { adopt_orphan<true, false>(i); }

    template <bool NEAR = false, bool KEEP = false, bool BY_NODE = false>
    QPBO_FLOW_INLINE void adopt(Node* i) {
        if (i->is_sink) adopt_orphan<true, NEAR, KEEP, BY_NODE>(i);
        else adopt_orphan<false, NEAR, KEEP, BY_NODE>(i);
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
    template <bool NEAR = false, bool KEEP = false, bool BY_NODE = false>
    QPBO_FLOW_INLINE void process_orphans() {
        while (OrphanItem* first = orphan_head) {
            OrphanItem* rest = first->next;
            first->next = nullptr;
            while (orphan_head) adopt<NEAR, KEEP, BY_NODE>(take_orphan());
            orphan_head = rest;
        }
    }

    // ------------------------------------------------------------- growing
    // Scans i's arcs from `at` on; returns the middle arc (source side to
    // sink side) of a path, with `at` left on the arc of i's list where it
    // was found, or null. The two trees are mirror images: residual capacity
    // away from the root runs along the arc in the source tree and along its
    // sister in the sink tree, which is then also the path's middle arc.
    template <bool SINK, bool BY_NODE>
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
            r = next_arc<BY_NODE>(a, r);
        }
        return nullptr;
    }

    template <bool BY_NODE = false>
    Arc* grow(Node* i, ArcRef& at) {
        const std::int32_t ts_i = i->stamp;
        const std::int32_t dist_i = i->distance;
        return !i->is_sink ? grow_tree<false, BY_NODE>(at, ts_i, dist_i)
                           : grow_tree<true, BY_NODE>(at, ts_i, dist_i);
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
        Arc* const end = s.used_arc_end();
        for (Arc* a0 = s.arcs[0]; a0 < end; a0 += 2) {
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
    //
    // With the arcs ordered by node (BY_NODE) a node's arcs follow its first
    // one in memory: the line after the next node's first arc is asked for
    // instead of its third arc, and its second arc is the record after the
    // first unless the first ends its range (the first stands in then).
    template <bool BY_NODE>
    QPBO_FLOW_INLINE const Arc* second_arc(const Arc* a1) const {
        if constexpr (BY_NODE) return (a1->next_out & Solver::ARC_LAST) ? a1 : a1 + 1;
        else return arc(a1->next_out);
    }
    template <bool BY_NODE>
    QPBO_FLOW_INLINE const Arc* third_arc_line(const Arc* a1, const Arc* a2) const {
        if constexpr (BY_NODE) return a1 + 4;
        else return arc(a2->next_out);
    }
    template <bool NEAR = false, bool KEEP = false, bool BY_NODE = false>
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
                    const Arc* a2 = second_arc<BY_NODE>(a1);
                    QPBO_PREFETCH(third_arc_line<BY_NODE>(a1, a2));
                    QPBO_PREFETCH(node(a1->head));
                    QPBO_PREFETCH(node(a2->head));
                    Node* n2 = node(n1->queue_next);
                    QPBO_PREFETCH(arc(n2->first));
                    QPBO_PREFETCH(node(n2->queue_next));
                }
            }
            Arc* middle = grow<BY_NODE>(i, at);
            ++ts;
            if (middle) {
                i->queue_next = ref(i);  // the current node: self-linked, in no list
                current = i;
                rescan = false;
                const std::int32_t ts_i = i->stamp, dist_i = i->distance;
                augment_path(middle);
                process_orphans<NEAR, KEEP, BY_NODE>();
                if (i->stamp != ts_i || i->distance != dist_i) rescan = true;
            } else {
                current = nullptr;
            }
        }
    }
};

}  // namespace

}  // namespace qpbo
