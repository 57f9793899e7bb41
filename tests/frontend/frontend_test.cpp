// The front ends' shared pieces on their own: the grouping of terms on one
// pair, the bound on the sums, and the run control's limits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "frontend/build_energy.h"
#include "frontend/run_control.h"

namespace {

// Pairwise terms only, as (i, j, E00, E01, E10, E11) rows; (i, i) is invalid.
template <typename REAL>
struct Rows {
    std::int64_t n;
    std::vector<std::vector<REAL>> rows;
    std::vector<REAL> unaries = {};  // E_v(0), E_v(1) per variable, or none
    std::int64_t variable_count() const { return n; }
    bool has_unary() const { return !unaries.empty(); }
    void unary(std::int64_t v, REAL* e) const {
        e[0] = unaries[std::size_t(2 * v)];
        e[1] = unaries[std::size_t(2 * v + 1)];
    }
    std::size_t pairwise_count() const { return rows.size(); }
    bool pairwise_variables(std::size_t t, qpbo::NodeId& i, qpbo::NodeId& j) const {
        i = qpbo::NodeId(rows[t][0]);
        j = qpbo::NodeId(rows[t][1]);
        return i != j;
    }
    void pairwise_energy(std::size_t t, REAL e[4]) const {
        for (int k = 0; k < 4; ++k) e[k] = rows[t][std::size_t(2 + k)];
    }
    std::size_t triple_count() const { return 0; }
    bool triple_variables(std::size_t, qpbo::NodeId*) const { return false; }
    void triple_energy(std::size_t, REAL*) const {}
    [[noreturn]] void invalid_pairwise(std::size_t t) const {
        throw std::invalid_argument(std::to_string(t));
    }
    [[noreturn]] void invalid_triple(std::size_t) const { throw std::logic_error("no triple terms"); }
};

[[noreturn]] void no_memory(const char* m) { throw std::runtime_error(m); }

TEST(EnergyPlan, PairsSummedInFirstOccurrenceOrder) {
    // (2, 3) three times, once reversed; (0, 1) twice, once reversed.
    const Rows<int> rows{4,
                         {{2, 3, 1, 0, 0, 1},
                          {0, 1, 0, 5, 0, 0},
                          {3, 2, 0, 7, 0, 0},
                          {1, 0, 0, 0, 2, 0},
                          {0, 2, 0, 0, 0, 9},
                          {2, 3, 1, 0, 0, 1}}};
    qpbo_frontend::EnergyPlan<int, Rows<int>> plan(rows, no_memory);
    ASSERT_TRUE(plan.check_bound(0).ok);
    EXPECT_EQ(plan.distinct_pairs(), 3u);
    qpbo::QpboSolver<int> q(4, 6);
    plan.build(q);
    std::vector<std::pair<int, int>> ends;
    for (qpbo::EdgeId e = q.NextEdge(-1); e >= 0; e = q.NextEdge(e)) {
        qpbo::NodeId i, j;
        int x[4];
        q.TwicePairwiseTerm(e, i, j, x[0], x[1], x[2], x[3]);
        ends.push_back({i, j});
    }
    EXPECT_EQ(ends, (std::vector<std::pair<int, int>>{{2, 3}, {0, 1}, {0, 2}}));
    for (int code = 0; code < 16; ++code) {
        const int x[4] = {code & 1, (code >> 1) & 1, (code >> 2) & 1, (code >> 3) & 1};
        int twice = 0;
        for (const auto& r : rows.rows) twice += 2 * r[std::size_t(2 + 2 * x[r[0]] + x[r[1]])];
        EXPECT_EQ(q.TwiceEnergy(x), twice) << "labelling " << code;
    }
}

TEST(EnergyPlan, InvalidTermRaisedWhenReachedAndSkippedByTheBound) {
    const Rows<int> rows{3, {{0, 1, 0, 1, 1, 0}, {2, 2, 0, 0, 0, 0}, {1, 2, 0, 1, 1, 0}}};
    qpbo_frontend::EnergyPlan<int, Rows<int>> plan(rows, no_memory);
    EXPECT_TRUE(plan.check_bound(0).ok);
    EXPECT_EQ(plan.distinct_pairs(), 2u);
    qpbo::QpboSolver<int> q(3, 3);
    try {
        plan.build(q);
        FAIL() << "no error for the invalid term";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "1");
    }
}

// The bound sees the sums: two terms whose entries cancel fit where either
// alone would not, and a sum that leaves int64 is refused at its variable.
TEST(EnergyPlan, BoundOnTheSums) {
    const int big = std::numeric_limits<int>::max() / 8;
    EXPECT_TRUE((qpbo_frontend::EnergyPlan<int, Rows<int>>(
                     Rows<int>{2, {{0, 1, 0, big, 0, 0}, {1, 0, 0, 0, -big, 0}}}, no_memory)
                     .check_bound(0)
                     .ok));
    const qpbo_frontend::BoundCheck over =
        qpbo_frontend::EnergyPlan<int, Rows<int>>(Rows<int>{3, {{0, 2, 0, big, 0, 0}, {2, 0, 0, big, 0, 0}}},
                                                  no_memory)
            .check_bound(0);
    EXPECT_FALSE(over.ok);
    EXPECT_EQ(over.variable, 0);
    const std::int64_t top = std::numeric_limits<std::int64_t>::max();
    const qpbo_frontend::BoundCheck wraps =
        qpbo_frontend::EnergyPlan<std::int64_t, Rows<std::int64_t>>(
            Rows<std::int64_t>{2, {{0, 1, top, 0, 0, 0}, {0, 1, top, 0, 0, 0}}}, no_memory)
            .check_bound(0);
    EXPECT_FALSE(wraps.ok);
}

// The plan accepts most energies on its way through the terms, by a bound
// that lies above the exact one; a plan made for another hold has to take
// the exact road. Both must decide alike, and name the same variable, on
// energies around the limit: repeated pairs whose entries cancel, unary
// terms, and probing's holds.
template <typename REAL>
void bound_decides_as_the_exact_one(REAL limit) {
    std::mt19937_64 rng(20240607);
    int passed = 0, refused = 0;
    for (int round = 0; round < 3000; ++round) {
        const int n = 2 + int(rng() % 4);
        // Scales from well within the limit to beyond it at one variable.
        const double scale = double(limit) / 8 / (1 << (rng() % 6)) / n;
        const auto entry = [&] {
            const double u = double(rng() % 2001) / 1000 - 1;
            return static_cast<REAL>(u * scale);
        };
        Rows<REAL> rows{n, {}};
        const int terms = 1 + int(rng() % 6);
        for (int k = 0; k < terms; ++k) {
            const REAL i = REAL(rng() % n), j = REAL((std::int64_t(i) + 1 + std::int64_t(rng() % (n - 1))) % n);
            rows.rows.push_back({i, j, entry(), entry(), entry(), entry()});
            if (rng() % 3 == 0) {  // the same pair again, cancelling some of it
                const std::vector<REAL>& r = rows.rows.back();
                rows.rows.push_back({j, i, REAL(-r[2]), REAL(-r[4]), entry(), REAL(-r[5])});
            }
        }
        if (rng() % 2)
            for (int v = 0; v < 2 * n; ++v) rows.unaries.push_back(entry());
        const REAL hold = rng() % 2 ? REAL(0) : static_cast<REAL>(scale / 4);
        const qpbo_frontend::BoundCheck quick =
            qpbo_frontend::EnergyPlan<REAL, Rows<REAL>>(rows, no_memory, hold).check_bound(hold);
        const qpbo_frontend::BoundCheck exact =
            qpbo_frontend::EnergyPlan<REAL, Rows<REAL>>(rows, no_memory, REAL(2 * hold + 1)).check_bound(hold);
        ASSERT_EQ(quick.ok, exact.ok) << "round " << round;
        ASSERT_EQ(quick.variable, exact.variable) << "round " << round;
        ++(exact.ok ? passed : refused);
    }
    EXPECT_GT(passed, 300);
    EXPECT_GT(refused, 300);
}

TEST(EnergyPlan, BoundOnTheWayDecidesAsTheExactOne) {
    bound_decides_as_the_exact_one<int>(std::numeric_limits<int>::max());
    bound_decides_as_the_exact_one<std::int64_t>(std::numeric_limits<std::int64_t>::max());
    bound_decides_as_the_exact_one<double>(std::ldexp(1.0, 1023));
}

bool always(void* count) {
    ++*static_cast<int*>(count);
    return true;
}

TEST(RunControl, LimitsStopAndSayWhy) {
    EXPECT_FALSE(qpbo_frontend::RunControl::probe_progress(0)) << "no control: probing goes on";
    qpbo_frontend::RunControl none;
    {
        qpbo_frontend::ScopedRunControl guard(none);
        EXPECT_FALSE(qpbo_frontend::RunControl::probe_progress(5));
        qpbo_frontend::RunControl expired(0);
        {
            qpbo_frontend::ScopedRunControl inner(expired);
            EXPECT_TRUE(qpbo_frontend::RunControl::probe_progress(5));
        }
        EXPECT_TRUE(expired.timed_out() && expired.cut_short() && !expired.interrupt_seen());
        EXPECT_EQ(qpbo_frontend::RunControl::current(), &none) << "the outer control is restored";
        int asked = 0;
        qpbo_frontend::RunControl interrupted(-1, always, &asked);
        EXPECT_TRUE(interrupted.should_stop());
        EXPECT_TRUE(interrupted.should_stop());
        EXPECT_EQ(asked, 1) << "once stopped, the hook is not asked again";
        EXPECT_TRUE(interrupted.interrupt_seen() && !interrupted.timed_out());
    }
    EXPECT_FALSE(none.cut_short());
    EXPECT_EQ(qpbo_frontend::RunControl::current(), nullptr);
}

TEST(RunControl, SeededShuffleRepeats) {
    std::vector<int> a(50), b(50);
    for (int k = 0; k < 50; ++k) a[std::size_t(k)] = b[std::size_t(k)] = k;
    qpbo_frontend::seeded_shuffle(a.data(), 50, 7);
    qpbo_frontend::seeded_shuffle(b.data(), 50, 7);
    EXPECT_EQ(a, b);
    std::vector<int> c(50);
    for (int k = 0; k < 50; ++k) c[std::size_t(k)] = k;
    qpbo_frontend::seeded_shuffle(c.data(), 50, 8);
    EXPECT_NE(a, c);
}

}  // namespace
