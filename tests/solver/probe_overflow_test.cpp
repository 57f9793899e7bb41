// Probing and the improvement move on integer energies close to the range of
// REAL: merges pile the capacities of whole groups onto one node,
// implications add hard capacity, later passes run on the contracted graph at
// twice the scale. Each of these must be refused or stopped in time: no
// signed overflow (the sanitizer build aborts on one), no endless max-flow,
// and the results still agree with brute force.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "support/energy_model.h"
#include "support/fatal_trap.h"
#include "support/probe_energy.h"
#include "support/progress_count.h"
#include "support/solver_state.h"
#include "support/solver_internals.h"

// Every solver here has its internals open (support/solver_internals.h).
template <typename REAL>
using QpboSolver = qpbo::SolverInternals<REAL>;
using qpbo_test::EnergyModel;

namespace {

typedef std::vector<int> V;

// A random energy whose entries are scaled so that the per-variable sums the
// caller has to keep in range (eight times the absolute entries at a
// variable) just fit.
template <typename REAL>
EnergyModel scaled_energy(std::mt19937& rng, double share) {
    qpbo_test::RandomEnergyOptions o;
    o.n = 3 + int(rng() % 8);
    o.terms = o.n + int(rng() % unsigned(2 * o.n));
    o.range = 10;
    o.nonsub_fraction = (rng() % 4) * 0.25;
    o.repeat_pairs = 0.2;
    EnergyModel m = qpbo_test::random_energy(rng, o);
    std::vector<double> weight(std::size_t(m.n), 0);
    for (const auto& u : m.unary) weight[std::size_t(u.i)] += std::abs(u.e0) + std::abs(u.e1);
    for (const auto& p : m.pairwise) {
        const double a = std::abs(p.e00) + std::abs(p.e01) + std::abs(p.e10) + std::abs(p.e11);
        weight[std::size_t(p.i)] += a;
        weight[std::size_t(p.j)] += a;
    }
    double heaviest = 1;
    for (double w : weight) heaviest = std::max(heaviest, w);
    const double scale = std::floor(share * double(std::numeric_limits<REAL>::max()) / (8 * heaviest));
    return qpbo_test::scaled(m, scale);
}

// Variables joined in a ring by heavy terms that want equal labels, one of
// them opposite: everything open after the solve, and probing would merge
// the whole ring into one node.
template <typename REAL>
EnergyModel heavy_ring(int n, REAL w) {
    EnergyModel m;
    m.n = n;
    for (int k = 0; k < n; ++k) {
        const double c = double(w);
        if (k + 1 < n) m.pairwise.push_back({k, k + 1, 0, c, c, 0});
        else m.pairwise.push_back({k, 0, c, 0, 0, c});
    }
    return m;
}

}  // namespace

template <typename REAL>
class ProbeOverflow : public ::testing::Test {};
typedef ::testing::Types<std::int32_t, std::int64_t> Integers;
TYPED_TEST_SUITE(ProbeOverflow, Integers);

TYPED_TEST(ProbeOverflow, NearTheRangeAgreesWithBruteForce) {
    typedef TypeParam REAL;
    std::mt19937 rng(2024);
    int runs = 0;
    for (int round = 0; round < 400; ++round) {
        const double share = round % 2 ? 1.0 : 0.5;
        EnergyModel model = round % 5 == 0
                                ? heavy_ring<REAL>(3 + round % 7, REAL(std::numeric_limits<REAL>::max() / 40))
                                : scaled_energy<REAL>(rng, share);
        std::vector<V> minimisers;
        const long double best = model.minimum(&minimisers);
        SCOPED_TRACE(testing::Message() << "round " << round);
        QpboSolver<REAL> q(model.n, int(model.pairwise.size()));
        qpbo_test::load(q, model);
        typename QpboSolver<REAL>::ProbeOptions opt;
        opt.max_passes = 1 + int(rng() % 4);
        opt.weak_after_pass = int(rng() % 2);
        opt.spread_steps = int(rng() % 3) - 1;
        opt.implication_mode = int(rng() % 3);
        // The hard capacity as large as the gateway's, or larger than the
        // headroom, so that implications must be refused.
        opt.hard_capacity = round % 3 == 0 ? std::numeric_limits<REAL>::max() / 3
                                           : REAL(sizeof(REAL) == 4 ? (1 << 20) : (std::int64_t(1) << 47));
        V mapping(std::size_t(model.n));
        q.ProbeAll(mapping.data(), opt);
        ++runs;
        const bool agrees = qpbo_test::agrees_with_one_of(mapping, minimisers);
        ASSERT_TRUE(agrees);

        // The move on what probing left, seeded with a minimiser: it must
        // come back to a global minimum.
        const int n_new = q.GetNodeNum();
        V seed(std::size_t(n_new), 0);
        if (n_new <= 11) {
            std::vector<V> small_min;
            qpbo_test::network_minimum(q, &small_min);
            seed = small_min[0];
        }
        std::vector<int> order;
        for (int v = 1; v < n_new; ++v) order.push_back(v);
        for (int v = 0; v < n_new; ++v) q.SeedLabel(v, seed[std::size_t(v)]);
        q.ImproveLabels(int(order.size()), order.data(), nullptr);
        V y(static_cast<std::size_t>(n_new));
        for (int v = 0; v < n_new; ++v) y[std::size_t(v)] = q.ReadLabel(v);
        ASSERT_EQ(y[0], 0);
        if (n_new <= 11) {
            ASSERT_EQ(model.evaluate(qpbo_test::carry_back(mapping, y)), best);
        }
    }
    EXPECT_EQ(runs, 400);
}

// The constant of an energy is a sum over all its terms and may pass REAL's
// range although every capacity fits; it must not be undefined behaviour
// (the sanitizer build aborts on signed overflow), and the labels do not
// depend on it.
TYPED_TEST(ProbeOverflow, ConstantEnergyWrapsWithoutHarm) {
    typedef TypeParam REAL;
    const REAL e0 = std::numeric_limits<REAL>::max() / 4;
    QpboSolver<REAL> q(16, 16);
    q.CreateNodes(16);
    for (int k = 0; k < 16; ++k) q.AddUnary(k, e0, REAL(e0 - 1 + 2 * (k % 2)));
    for (int k = 0; k + 1 < 16; ++k) q.AddPairwise(k, k + 1, e0, e0, e0, e0);
    q.Solve();
    for (int k = 0; k < 16; ++k) EXPECT_EQ(q.ReadLabel(k), k % 2 ? 0 : 1) << k;
}

// The smaller graph carries both copies of the paired graph: a survivor's
// load there is its load plus its mate's. A caller of the solver (not the
// gateway, whose bound refuses such energies first) can give an energy whose
// survivors leave no room for the move and the weak-persistency terms on the
// contracted graph, (max - 3) / 2; probing must then end through its exit,
// with its message, rather than build a graph that overflows. An odd ring of
// terms that charge equal labels stays open through the solve and every
// probe; each of its variables has load 4c, so the contraction needs
// 8c <= (max - 3) / 2, just met at c = (max - 3) / 16 and passed one unit
// above it.
TYPED_TEST(ProbeOverflow, ContractionWithoutRoomEndsProbing) {
    typedef TypeParam REAL;
    const REAL edge = REAL((std::numeric_limits<REAL>::max() - 3) / 16);
    struct Case {
        int n;
        REAL c;
        int passes;
        std::string message;
    };
    const Case cases[] = {
        {3, edge, 1, "<returned>"},
        {5, edge, 3, "<returned>"},
        {3, REAL(edge + 1), 1, "Probe can't fix nodes - overflow likely."},
        {7, REAL(edge + 1), 2, "Probe can't fix nodes - overflow likely."},
        {3, REAL(std::numeric_limits<REAL>::max() / 12), 1, "Probe can't fix nodes - overflow likely."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "ring of " << c.n << ", c = " << c.c);
        QpboSolver<REAL> q(c.n, c.n);
        q.CreateNodes(c.n);
        for (int k = 0; k < c.n; ++k) q.AddPairwise(k, (k + 1) % c.n, c.c, 0, 0, c.c);
        typename QpboSolver<REAL>::ProbeOptions opt;
        opt.max_passes = c.passes;
        V mapping(std::size_t(c.n), -7);
        EXPECT_EQ(qpbo_test::fatal_message([&] { q.ProbeAll(mapping.data(), opt); }), c.message);
        if (c.message == "<returned>") {
            // Nothing to conclude: every variable survives, none is fixed.
            for (int m : mapping) EXPECT_GE(m, 2);
        }
    }
}

// A variable whose hold would leave the range is probed without effect, and
// the caller's progress function still hears of it each time.
TYPED_TEST(ProbeOverflow, SkippedHoldsStillReportProgress) {
    typedef TypeParam REAL;
    const int n = 5;  // an odd ring of terms that want unequal labels: all open
    const REAL c = REAL(std::numeric_limits<REAL>::max() / 6);  // load 4c: no hold fits
    QpboSolver<REAL> q(n, n);
    q.CreateNodes(n);
    for (int k = 0; k < n; ++k) q.AddPairwise(k, (k + 1) % n, c, 0, 0, c);
    typename QpboSolver<REAL>::ProbeOptions opt;
    opt.max_passes = 1;
    opt.progress_callback = qpbo_test::count_progress;
    qpbo_test::progress_calls = 0;
    V mapping(std::size_t(n), -7);
    // Nothing can be contracted at this scale either.
    EXPECT_EQ(qpbo_test::fatal_message([&] { q.ProbeAll(mapping.data(), opt); }),
              "Probe can't fix nodes - overflow likely.");
    EXPECT_GE(qpbo_test::progress_calls, n);  // every variable, each sweep that visits it
}
