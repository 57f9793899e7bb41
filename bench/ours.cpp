// Our solver as a contender: built through the public interface, solved,
// and priced on the network the peers solve.
#include <valgrind/callgrind.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "contender.h"
#include "frontend/probe_settings.h"
#include "ours.h"
#include "solver/qpbo.h"
#include "tests/support/solver_internals.h"

namespace bench {

namespace {

// The bench reads the sides of the cut, an internal of the solver.
typedef qpbo::SolverInternals<std::int32_t> Solver;

Solver* build(const Energy& e) {
    Solver* q = new Solver(e.n, int(e.terms.size()));
    q->CreateNodes(e.n);
    for (int v = 0; v < e.n; ++v) q->AddUnary(v, 0, e.unary[std::size_t(v)]);
    for (const Term& t : e.terms) {
        if (t.nonsub) q->AddPairwise(t.i, t.j, t.cij, 0, 0, t.cji);
        else q->AddPairwise(t.i, t.j, 0, t.cij, t.cji, 0);
    }
    return q;
}

// Sides of the network's nodes after a solve: nodes[0] for the first copy,
// nodes[1] for the complements when the network is the doubled one.
std::vector<unsigned char> segments(const Solver& q, const Network& net) {
    std::vector<unsigned char> seg(std::size_t(net.N));
    const int n = q.GetNodeNum();
    for (int k = 0; k < n; ++k) seg[std::size_t(k)] = (unsigned char)q.what_segment(q.nodes[0] + k, 0);
    if (net.N == 2 * n)
        for (int k = 0; k < n; ++k)
            seg[std::size_t(n + k)] = (unsigned char)q.what_segment(q.nodes[1] + k, 0);
    return seg;
}

std::vector<int> labels_or_zero(const Solver& q, int n, std::int64_t* unlabelled) {
    std::vector<int> x(static_cast<std::size_t>(n));
    std::int64_t u = 0;
    for (int v = 0; v < n; ++v) {
        const int l = q.ReadLabel(v);
        if (l < 0) ++u;
        x[std::size_t(v)] = l > 0 ? 1 : 0;
    }
    if (unlabelled) *unlabelled = u;
    return x;
}

}  // namespace

RunResult run_ours(const Energy& e, const Network& net, Collect collect) {
    RunResult r;
    const std::int64_t rss0 = reset_peak();
    const double t0 = now_s();
    if (collect == Collect::build) CALLGRIND_TOGGLE_COLLECT;
    Solver* q = build(e);
    if (collect == Collect::build) CALLGRIND_TOGGLE_COLLECT;
    const double t1 = now_s();
    if (collect == Collect::solve) CALLGRIND_TOGGLE_COLLECT;
    q->Solve();
    if (collect == Collect::solve) CALLGRIND_TOGGLE_COLLECT;
    const double t2 = now_s();
    r.hwm_delta = peak_bytes() - rss0;
    r.build_s = t1 - t0;
    r.solve_s = t2 - t1;
    r.value = cut_value(net, segments(*q, net));
    std::vector<int> x = labels_or_zero(*q, e.n, &r.extra[0]);
    // Without non-submodular terms the labelling is a minimiser and its
    // energy is the cut value; with them, extra[1] is the energy of the
    // labels with the open ones at 0.
    r.extra[1] = energy_of(e, x);
    delete q;
    return r;
}

// Probing as the gateway runs it: solve, weak persistencies, then ProbeAll
// with the gateway's settings and at most `passes` passes.
RunResult run_probe(const Energy& e, int passes) {
    RunResult r;
    const std::int64_t rss0 = reset_peak();
    const double t0 = now_s();
    Solver* q = build(e);
    const double t1 = now_s();
    q->Solve();
    q->FindWeakPersistencies();
    labels_or_zero(*q, e.n, &r.extra[0]);
    const double t2 = now_s();
    std::vector<int> mapping(std::size_t(e.n));
    for (int v = 0; v < e.n; ++v) mapping[std::size_t(v)] = 2 * v;
    q->ProbeAll(mapping.data(),
                qpbo_frontend::module_probe_options(qpbo_frontend::hard_capacity<std::int32_t>(), passes));
    const double t3 = now_s();
    r.hwm_delta = peak_bytes() - rss0;
    r.build_s = t1 - t0;
    r.solve_s = t3 - t1;
    r.extra[2] = std::int64_t((t2 - t1) * 1e9);  // solve + weak persistencies alone, ns
    std::int64_t open = 0;
    for (int m : mapping) open += m >= 2;
    r.extra[1] = open;
    r.extra[3] = q->GetNodeNum();
    delete q;
    return r;
}

// The improvement move from zeros on the variables left open by the solve
// and weak persistencies, visited in a seeded shuffled order.
RunResult run_improve(const Energy& e, std::uint64_t seed) {
    RunResult r;
    const std::int64_t rss0 = reset_peak();
    const double t0 = now_s();
    Solver* q = build(e);
    const double t1 = now_s();
    q->Solve();
    q->FindWeakPersistencies();
    std::vector<int> before = labels_or_zero(*q, e.n, &r.extra[0]);
    const double t2 = now_s();
    std::vector<int> order;
    for (int v = 0; v < e.n; ++v)
        if (q->ReadLabel(v) < 0) {
            order.push_back(v);
            q->SeedLabel(v, 0);
        }
    std::uint64_t s = seed | 1;
    for (std::size_t t = 0; t + 1 < order.size(); ++t) {
        s ^= s << 13, s ^= s >> 7, s ^= s << 17;
        std::swap(order[t], order[t + std::size_t(s % (order.size() - t))]);
    }
    q->ImproveLabels(int(order.size()), order.data(), nullptr);
    const double t3 = now_s();
    r.hwm_delta = peak_bytes() - rss0;
    r.build_s = t1 - t0;
    r.solve_s = t3 - t1;
    r.extra[2] = std::int64_t((t2 - t1) * 1e9);
    std::vector<int> after = labels_or_zero(*q, e.n, nullptr);
    r.extra[1] = energy_of(e, before);  // roof-duality labels, open ones at 0
    r.extra[3] = energy_of(e, after);   // after the move (never higher)
    delete q;
    return r;
}

}  // namespace bench
