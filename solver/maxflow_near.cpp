// The run from scratch with near adoption, for graphs that look random rather
// than like grids (QpboSolver::looks_random, maxflow.cpp): the two-tree run of
// maxflow.cpp, except that an orphan takes only a parent that leaves it at
// most one level deeper than it was and is otherwise set free; and probing's
// holds, which reuse trees, with the same adoption. Both live in a
// source of their own because a second instance of the main loop next to the
// plain one changes how the compiler builds the plain one (bench/README.md).
#include "solver/search_trees.h"

namespace qpbo {

namespace maxflow_detail {

template <typename REAL>
void run_near_from_scratch(QpboSolver<REAL>& q, bool push_short) {
    typedef QpboSolver<REAL> Solver;
    if (!q.orphan_pool)
        q.orphan_pool = make_pool<ChunkFreeList<typename Solver::OrphanItem>>(128, q.error_callback);
    q.record_changes = false;
    // The arcs ordered by node for the run (arc_layout.cpp); where they
    // cannot be (the paired graph, free slots), the run as it is. A failure
    // that unwinds out of the run (the orphan pool's memory) still leaves
    // the arcs in their slots, so that the solver stays a graph that can be
    // read, cleared or solved again.
    struct ArcOrder {
        Solver& q;
        std::size_t linked;
        ~ArcOrder() {
            if (linked) q.restore_arc_order(linked);
        }
    } order{q, q.order_arcs_by_node()};
    // The one-arc paths of the first stage's warm start (Solve), read by
    // node like the run: in slot order a node's arcs lie all over the block.
    // The ranges keep the lists' order, so the flow is the same either way.
    if (push_short) {
        if (order.linked) q.template push_short_paths<true>();
        else q.push_short_paths();
    }
    SearchTrees<REAL> t(q);
    t.init_maxflow(q);
    if (order.linked) {
        t.template run<true, false, true>();
        q.restore_arc_order(order.linked);
        order.linked = 0;
    } else {
        t.template run<true>();
    }
    t.store(q);
    if (q.ts_counter >= Solver::RESTAMP_AT) q.restamp_trees();
    destroy_pool(q.orphan_pool);
    ++q.maxflow_runs;
}

// The run from scratch with the plain adoption on the arcs ordered by node,
// for first copies of more than six arcs per node that do not look random
// (eight-connected grids, where it was measured; denser neighbourhoods take
// it too): the steps of the plain run, its scans reading a node's arcs side
// by side. False, with nothing done, where the arcs cannot be ordered.
template <typename REAL>
bool run_plain_by_node(QpboSolver<REAL>& q) {
    typedef QpboSolver<REAL> Solver;
    // As in the run above, the arcs go back to their slots however the run
    // ends.
    struct ArcOrder {
        Solver& q;
        std::size_t linked;
        ~ArcOrder() {
            if (linked) q.restore_arc_order(linked);
        }
    } order{q, q.order_arcs_by_node(true)};
    if (!order.linked) return false;
    if (!q.orphan_pool)
        q.orphan_pool = make_pool<ChunkFreeList<typename Solver::OrphanItem>>(128, q.error_callback);
    q.record_changes = false;
    q.template push_short_paths<true>();
    SearchTrees<REAL> t(q);
    t.init_maxflow(q);
    t.template run<false, false, true>();
    q.restore_arc_order(order.linked);
    order.linked = 0;
    t.store(q);
    if (q.ts_counter >= Solver::RESTAMP_AT) q.restamp_trees();
    destroy_pool(q.orphan_pool);
    ++q.maxflow_runs;
    return true;
}

// A reusing run for probing's holds (the journal on), with near adoption and
// the scan that keeps what a freed orphan visits (search_trees.h). A hold
// grows a small tree from one copy of the held variable in a dense
// neighbourhood (deblur: 24 neighbours per copy), and nearly all its time is
// adoption: about 106 orphans per hold, 78 of them set free. Freed without a
// second pass over their arcs, orphans are cheap enough that near adoption
// pays here, though it lost on its own (bench/README.md).
template <typename REAL>
void run_near_reuse(QpboSolver<REAL>& q) {
    typedef QpboSolver<REAL> Solver;
    if (!q.orphan_pool)
        q.orphan_pool = make_pool<ChunkFreeList<typename Solver::OrphanItem>>(128, q.error_callback);
    q.record_changes = true;
    if (!q.changed_nodes)
        q.changed_nodes = make_pool<ChunkStack<typename Solver::Node*>>(128, q.error_callback);
    SearchTrees<REAL> t(q);
    t.init_maxflow_reuse(q);
    t.template run<true, true>();
    t.store(q);
    if (q.ts_counter >= Solver::RESTAMP_AT) q.restamp_trees();
    if (q.maxflow_runs % 64 == 0) destroy_pool(q.orphan_pool);
    ++q.maxflow_runs;
}

#define QPBO_INSTANTIATE(R)                                          \
    template void run_near_from_scratch<R>(QpboSolver<R> & q, bool); \
    template bool run_plain_by_node<R>(QpboSolver<R> & q);           \
    template void run_near_reuse<R>(QpboSolver<R> & q);
QPBO_FOR_EACH_REAL(QPBO_INSTANTIATE)
#undef QPBO_INSTANTIATE

}  // namespace maxflow_detail

}  // namespace qpbo
