// The improvement move on energies as given (no probing): completeness, the
// labels roof duality proves, the seed bound, and the edge cases of its
// bookkeeping.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "support/energy_model.h"
#include "support/fatal_trap.h"
#include "support/probe_energy.h"
#include "support/real_types.h"
#include "support/solver_internals.h"
#include "support/solver_state.h"

// Every solver here has its internals open (support/solver_internals.h).
template <typename REAL>
using QpboSolver = qpbo::SolverInternals<REAL>;
using qpbo_test::EnergyModel;

namespace {
typedef std::vector<int> V;
}  // namespace

TEST(SeedLabel, KeepsOnlyTheLowBit) {
    QpboSolver<int> q(2, 1);
    q.CreateNodes(2);
    q.nodes[0][1].label = -1;
    q.SeedLabel(1, 3);
    EXPECT_EQ(q.nodes[0][1].seed_label, 1u);
    EXPECT_EQ(q.nodes[0][1].label, -1);
    q.SeedLabel(1, 2);
    EXPECT_EQ(q.nodes[0][1].seed_label, 0u);
    EXPECT_EQ(q.nodes[0][0].seed_label, 0u);
}

TEST(FlowBound, LargerOfTheTwoSums) {
    QpboSolver<int> q(3, 2);
    q.CreateNodes(3);
    q.AddUnary(0, 0, 2);              // tr_cap 2
    q.AddPairwise(0, 1, 0, 5, 1, 0);  // 0 -> 1: 5, 1 -> 0: 1
    q.AddPairwise(0, 2, 0, 1, 4, 0);  // 0 -> 2: 1, 2 -> 0: 4
    // out: -2 + 5 + 1 = 4; in: 2 + 1 + 4 = 7.
    EXPECT_EQ(q.flow_bound(&q.nodes[0][0]), 7);
    q.AddUnary(0, 0, -8);  // tr_cap -6: out 12, in -1
    EXPECT_EQ(q.flow_bound(&q.nodes[0][0]), 12);
}

template <typename REAL>
class Improve : public ::testing::Test {};
TYPED_TEST_SUITE(Improve, qpbo_test::RealTypes);

// Whatever the seed and the order: every label is 0 or 1 and equals its seed
// bit, the labels of the roof-duality solve are kept, the fixed variables keep
// their seeds, no variable is fixed twice or fixed when already labelled, the
// energy never rises above the seed's, and the result says whether some
// label differs from its seed.
TYPED_TEST(Improve, RandomEnergiesAndSeeds) {
    typedef TypeParam REAL;
    std::mt19937 rng(99);
    for (int round = 0; round < 900; ++round) {
        qpbo_test::RandomEnergyOptions o;
        o.n = 1 + int(rng() % 12);
        o.terms = int(rng() % unsigned(2 * o.n + 3));
        o.nonsub_fraction = (rng() % 5) * 0.2;
        o.isolated = int(rng() % 3);
        const EnergyModel model = qpbo_test::random_energy(rng, o);
        const int n = model.n;
        SCOPED_TRACE(testing::Message() << "round " << round);
        QpboSolver<REAL> q(n, int(model.pairwise.size()));
        // Every third move starts from trees grown with near adoption.
        q.adoption_rule = round % 3 == 2 ? 1 : 0;
        qpbo_test::load(q, model);
        QpboSolver<REAL> roof(q);
        roof.all_submodular = false;
        roof.Solve();
        V seed(static_cast<std::size_t>(n));
        for (int& s : seed) s = round % 4 == 0 ? 0 : int(rng() % 2);
        for (int k = 0; k < n; ++k) q.SeedLabel(k, seed[std::size_t(k)]);
        V order;
        for (int k = 0; k < n; ++k)
            if (rng() % 5 != 0) order.push_back(k);
        if (!order.empty() && rng() % 2) order.push_back(order[rng() % order.size()]);  // listed twice
        std::shuffle(order.begin(), order.end(), rng);
        V fixed(static_cast<std::size_t>(n), -1);
        const bool changed = q.ImproveLabels(int(order.size()), order.data(), fixed.data());
        EXPECT_EQ(q.stage, 1);
        V x(static_cast<std::size_t>(n));
        bool differs = false;
        for (int k = 0; k < n; ++k) {
            const int l = q.ReadLabel(k);
            ASSERT_TRUE(l == 0 || l == 1);
            ASSERT_EQ(int(q.nodes[0][k].seed_label), l);
            const int r = roof.ReadLabel(k);
            if (r >= 0) {
                ASSERT_EQ(l, r);
                ASSERT_EQ(fixed[std::size_t(k)], 0);
            }
            ASSERT_TRUE(fixed[std::size_t(k)] == 0 || fixed[std::size_t(k)] == 1);
            if (fixed[std::size_t(k)]) {
                ASSERT_EQ(l, seed[std::size_t(k)]);
                ASSERT_NE(std::find(order.begin(), order.end(), k), order.end());
            }
            differs = differs || l != seed[std::size_t(k)];
            x[std::size_t(k)] = l;
        }
        EXPECT_EQ(changed, differs);
        ASSERT_LE(model.evaluate(x), model.evaluate(seed)) << "round " << round;
        // The temporary terms are gone: the network describes the energy.
        std::vector<V> all;
        long double offset = 0;
        for (std::uint32_t code = 0; code < (1u << n); ++code) {
            V y(static_cast<std::size_t>(n));
            for (int k = 0; k < n; ++k) y[std::size_t(k)] = (code >> k) & 1;
            const long double d = qpbo_test::network_energy(q, y) - 2 * model.evaluate(y);
            if (code == 0) offset = d;
            ASSERT_EQ(d, offset);
        }
    }
}

TEST(Improve, EdgeCases) {
    // Two variables with a frustrated coupling (both unlabelled by roof
    // duality) and one that roof duality labels 1.
    auto build = [](QpboSolver<int>& q) {
        q.CreateNodes(3);
        q.AddPairwise(0, 1, 4, 0, 0, 4);
        q.AddUnary(2, 5, 0);
    };
    {
        // count 0: only the cut's labels; open variables take their seeds.
        QpboSolver<int> q(3, 1);
        build(q);
        q.SeedLabel(0, 1);
        q.SeedLabel(1, 1);
        q.SeedLabel(2, 1);
        V fixed(3, -1);
        EXPECT_FALSE(q.ImproveLabels(0, nullptr, fixed.data()));
        EXPECT_EQ(q.ReadLabel(0), 1);
        EXPECT_EQ(q.ReadLabel(1), 1);
        EXPECT_EQ(q.ReadLabel(2), 1);
        EXPECT_EQ(fixed, V({0, 0, 0}));
        q.SeedLabel(2, 0);
        EXPECT_TRUE(q.ImproveLabels(0, nullptr, nullptr));
        EXPECT_EQ(q.ReadLabel(2), 1);
    }
    {
        // Fixing 0 labels 1 through the coupling: 1 is not fixed. A variable
        // listed twice is fixed once.
        QpboSolver<int> q(3, 1);
        build(q);
        q.SeedLabel(0, 1);
        q.SeedLabel(1, 1);
        const V order = {0, 0, 1, 2};
        V fixed(3, -1);
        EXPECT_TRUE(q.ImproveLabels(4, order.data(), fixed.data()));
        EXPECT_EQ(fixed, V({1, 0, 0}));
        EXPECT_EQ(q.ReadLabel(0), 1);
        EXPECT_EQ(q.ReadLabel(1), 0);
        EXPECT_EQ(q.ReadLabel(2), 1);
        EXPECT_EQ(q.fix_records->FirstItem(), nullptr);  // emptied before returning
    }
    {
        // Without non-submodular terms the move still ends in stage 1, and
        // with everything labelled nothing is fixed.
        QpboSolver<int> q(2, 1);
        q.CreateNodes(2);
        q.AddUnary(0, 3, 0);
        q.AddPairwise(0, 1, 0, 2, 2, 0);
        const V order = {0, 1};
        V fixed(2, -1);
        EXPECT_TRUE(q.ImproveLabels(2, order.data(), fixed.data()));
        EXPECT_EQ(q.stage, 1);
        EXPECT_EQ(fixed, V({0, 0}));
        EXPECT_EQ(q.ReadLabel(0), 1);
        EXPECT_EQ(q.ReadLabel(1), 1);
        EXPECT_FALSE(q.ImproveLabels(2, order.data(), fixed.data()));
    }
}

template <typename REAL>
class ImproveLargeScale : public ::testing::Test {};
typedef ::testing::Types<float, double> Floating;
TYPED_TEST_SUITE(ImproveLargeScale, Floating);

// Floating-point energies beyond the exact integers of REAL: a fixing term of
// flow_bound + 1 rounds to the bound itself, the cut may then put both copies
// of the variable on one side, and the move goes on as if the variable were
// held while nothing holds it. Each variable the move reports as fixed must
// be decided by the move's last cut, at its seed, besides the guarantees of
// the move itself. Powers of two keep the arithmetic exact, so energies are
// compared on the unscaled model.
TYPED_TEST(ImproveLargeScale, FixedVariablesAreHeld) {
    typedef TypeParam REAL;
    const bool is_float = sizeof(REAL) == sizeof(float);
    const std::vector<int> exponents =
        is_float ? std::vector<int>{0, 20, 30, 60, 100} : std::vector<int>{0, 50, 60, 130, 250, 900};
    std::mt19937 rng(515);
    for (int round = 0; round < 5000; ++round) {
        qpbo_test::RandomEnergyOptions o;
        o.n = 2 + int(rng() % 10);
        o.terms = o.n + int(rng() % unsigned(2 * o.n));
        o.nonsub_fraction = 0.5 + (rng() % 2) * 0.3;
        o.unary = rng() % 2 != 0;
        const EnergyModel model = qpbo_test::random_energy(rng, o);
        const int e = exponents[rng() % exponents.size()];
        const double s = std::ldexp(1.0, e);
        const EnergyModel big = qpbo_test::scaled(model, s);
        SCOPED_TRACE(testing::Message() << "round " << round << " scale 2^" << e);
        const int n = model.n;
        QpboSolver<REAL> q(n, int(big.pairwise.size()));
        qpbo_test::load(q, big);
        QpboSolver<REAL> roof(q);
        roof.all_submodular = false;
        roof.Solve();
        V seed(static_cast<std::size_t>(n));
        for (int& x : seed) x = int(rng() % 2);
        for (int k = 0; k < n; ++k) q.SeedLabel(k, seed[std::size_t(k)]);
        V order(static_cast<std::size_t>(n));
        for (int k = 0; k < n; ++k) order[std::size_t(k)] = k;
        std::shuffle(order.begin(), order.end(), rng);
        V fixed(static_cast<std::size_t>(n), -1);
        q.ImproveLabels(n, order.data(), fixed.data());
        V x(static_cast<std::size_t>(n));
        for (int k = 0; k < n; ++k) {
            const int l = q.ReadLabel(k);
            ASSERT_TRUE(l == 0 || l == 1);
            const int r = roof.ReadLabel(k);
            if (r >= 0) {
                ASSERT_EQ(l, r) << k;
            }
            if (fixed[std::size_t(k)]) {
                ASSERT_EQ(l, seed[std::size_t(k)]) << k;
                auto* i = &q.nodes[0][k];
                ASSERT_EQ(q.what_segment(i, 0), seed[std::size_t(k)]) << k;
                ASSERT_NE(q.what_segment(q.GetMate0(i), 0), seed[std::size_t(k)]) << k;
            }
            x[std::size_t(k)] = l;
        }
        ASSERT_LE(model.evaluate(x), model.evaluate(seed));
    }
}

TEST(Improve, PreconditionsSayWhatTheCallerDidWrong) {
    QpboSolver<int> q(3, 2);
    q.CreateNodes(3);
    q.AddPairwise(0, 1, 2, 0, 0, 2);
    q.Solve();
    const int order[2] = {1, 3};
    int fixed[2];
    EXPECT_EQ(qpbo_test::fatal_message([&] { q.SeedLabel(-1, 0); }),
              "SeedLabel: variable -1 out of range 0..2");
    EXPECT_EQ(qpbo_test::fatal_message([&] { q.ImproveLabels(2, order, fixed); }),
              "ImproveLabels: variable 3 out of range 0..2");
}

// A frustrated triangle leaves every variable open; with terms this large the
// move's holding capacity would leave int32.
TEST(Improve, RefusesAnEnergyTooLargeForItsHold) {
    QpboSolver<int> q(3, 3);
    q.CreateNodes(3);
    const int c = 1 << 29;
    q.AddPairwise(0, 1, c, 0, 0, c);
    q.AddPairwise(1, 2, c, 0, 0, c);
    q.AddPairwise(2, 0, c, 0, 0, c);
    q.Solve();
    ASSERT_EQ(q.ReadLabel(0), -1);
    const int order[3] = {0, 1, 2};
    int fixed[3];
    EXPECT_EQ(qpbo_test::fatal_message([&] { q.ImproveLabels(3, order, fixed); }),
              "ImproveLabels: the energy is too large for the improvement move in this number type");
}
