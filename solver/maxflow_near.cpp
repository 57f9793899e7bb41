// The run from scratch with near adoption, for graphs that look random rather
// than like grids (QpboSolver::looks_random, maxflow.cpp): the two-tree run of
// maxflow.cpp, except that an orphan takes only a parent that leaves it at
// most one level deeper than it was and is otherwise set free. It lives in a
// source of its own because a second instance of the main loop next to the
// plain one changes how the compiler builds the plain one (bench/README.md).
#include "solver/search_trees.h"

namespace qpbo {

namespace maxflow_detail {

template <typename REAL>
void run_near_from_scratch(QpboSolver<REAL>& q) {
    typedef QpboSolver<REAL> Solver;
    if (!q.orphan_pool)
        q.orphan_pool = make_pool<ChunkFreeList<typename Solver::OrphanItem>>(128, q.error_callback);
    q.record_changes = false;
    SearchTrees<REAL> t(q);
    t.init_maxflow(q);
    t.template run<true>();
    t.store(q);
    if (q.ts_counter >= Solver::RESTAMP_AT) q.restamp_trees();
    destroy_pool(q.orphan_pool);
    ++q.maxflow_runs;
}

#define QPBO_INSTANTIATE(R) template void run_near_from_scratch<R>(QpboSolver<R> & q);
QPBO_FOR_EACH_REAL(QPBO_INSTANTIATE)
#undef QPBO_INSTANTIATE

}  // namespace maxflow_detail

}  // namespace qpbo
