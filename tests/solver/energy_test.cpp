// Energy read-back: term queries in both stages and both forms, the energy of
// a labelling against an independent model (also after flow has been pushed
// through the network), the labels read from the nodes, and the lower bound.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "support/energy_model.h"
#include "support/fatal_trap.h"
#include "support/real_types.h"
#include "support/solver_state.h"
#include "support/solver_internals.h"

// Every solver here has its internals open (support/solver_internals.h).
template <typename REAL>
using QpboSolver = qpbo::SolverInternals<REAL>;
using namespace qpbo_test;

namespace {

template <typename REAL>
class EnergyTyped : public ::testing::Test {};
TYPED_TEST_SUITE(EnergyTyped, qpbo_test::RealTypes);

// Pushes flow along single arcs P -> Q with P fed from the source (tr_cap > 0)
// and Q draining to the sink (tr_cap < 0), as augmentations do; the energy of
// every labelling is unchanged. Works on whatever copies are live.
template <typename REAL>
int push_random_flow(QpboSolver<REAL>& q, std::mt19937& rng, int rounds) {
    int pushes = 0;
    for (int r = 0; r < rounds; ++r) {
        for (int arr = 0; arr <= q.stage; ++arr) {
            for (auto* p = q.nodes[arr]; p < q.nodes[arr] + q.node_num; ++p) {
                if (!(p->tr_cap > 0)) continue;
                for (auto* a = q.first_of(p); a; a = q.next_of(a)) {
                    auto* h = q.head_of(a);
                    if (!(h->tr_cap < 0) || !(a->r_cap > 0) || rng() % 2) continue;
                    REAL f = p->tr_cap;
                    if (-h->tr_cap < f) f = -h->tr_cap;
                    if (a->r_cap < f) f = a->r_cap;
                    p->tr_cap -= f;
                    h->tr_cap += f;
                    a->r_cap -= f;
                    q.sister_of(a)->r_cap += f;
                    ++pushes;
                    if (!(p->tr_cap > 0)) break;
                }
            }
        }
    }
    return pushes;
}

template <typename REAL>
void expect_twice_energy_matches(const QpboSolver<REAL>& q, const EnergyModel& m) {
    for (std::uint32_t code = 0; code < (1u << m.n); ++code) {
        const std::vector<int> x = labelling_of(m.n, code);
        ASSERT_EQ(static_cast<long double>(q.TwiceEnergy(x.data())), 2 * m.evaluate(x)) << "code " << code;
    }
}

// Loads a random energy of 8 variables and 16 terms (the given share of them
// non-submodular), drawn from seed, into q (with no variables yet) and solves
// it. Returns the energy's model.
template <typename REAL>
EnergyModel solve_random_energy(QpboSolver<REAL>& q, unsigned seed, double nonsub_fraction) {
    std::mt19937 rng(seed);
    RandomEnergyOptions o;
    o.n = 8;
    o.terms = 16;
    o.nonsub_fraction = nonsub_fraction;
    const EnergyModel m = random_energy(rng, o);
    load(q, m);
    q.Solve();
    return m;
}

}  // namespace

TEST(Energy, UnaryOnlyExample) {
    QpboSolver<int> q(3, 0);
    q.CreateNodes(3);
    q.AddUnary(0, 0, 4);
    q.AddUnary(1, 2, 1);
    q.AddUnary(2, 5, 5);
    const int zeros[] = {0, 0, 0}, some[] = {1, 1, 0}, odd[] = {-1, 2, 1};
    EXPECT_EQ(q.TwiceEnergy(zeros), 14);
    EXPECT_EQ(q.TwiceEnergy(some), 20);
    EXPECT_EQ(q.TwiceEnergy(odd), 14);  // -1 and 2 count as 0
    EXPECT_EQ(q.TwiceLowerBound(), 12);
    EXPECT_EQ(q.NextEdge(-1), -1);
    int E0 = -9, E1 = -9;
    q.TwiceUnaryTerm(1, E0, E1);
    EXPECT_EQ(E0, 0);
    EXPECT_EQ(E1, -2);
}

TYPED_TEST(EnergyTyped, NonSubmodularTermReadBack) {
    typedef TypeParam R;
    QpboSolver<R> q(2, 1);
    q.CreateNodes(2);
    const int e = q.AddPairwise(0, 1, 0, 1, 1, 3);
    int i = -1, j = -1;
    R E00, E01, E10, E11;
    q.TwicePairwiseTerm(e, i, j, E00, E01, E10, E11);
    EXPECT_EQ(i, 0);
    EXPECT_EQ(j, 1);
    EXPECT_EQ(E00, 2 * q.arcs[0][0].r_cap);
    EXPECT_EQ(E11, 2 * q.arcs[0][1].r_cap);
    EXPECT_EQ(E01, R(0));
    EXPECT_EQ(E10, R(0));
    const R expected[4] = {0, 2, 2, 6};  // (0,0), (0,1), (1,0), (1,1)
    for (int code = 0; code < 4; ++code) {
        const int x[2] = {code >> 1, code & 1};
        EXPECT_EQ(q.TwiceEnergy(x), expected[code]);
    }
}

TYPED_TEST(EnergyTyped, TermsComeBackInTheirOrientationInBothStages) {
    typedef TypeParam R;
    for (int stage = 0; stage <= 1; ++stage) {
        QpboSolver<R> q(4, 2);
        q.CreateNodes(4);
        q.AddUnary(3, 4, 1);
        const int sub = q.AddPairwise(2, 0, 0, 3, 2, 0);
        const int non = q.AddPairwise(1, 3, 2, 0, 0, 1);
        if (stage) q.enter_second_stage(false);
        SCOPED_TRACE(stage);
        int i, j;
        R T[4];
        q.TwicePairwiseTerm(sub, i, j, T[0], T[1], T[2], T[3]);
        EXPECT_EQ(std::make_pair(i, j), std::make_pair(2, 0));
        EXPECT_EQ(std::vector<R>(T, T + 4), (std::vector<R>{0, 6, 4, 0}));
        q.TwicePairwiseTerm(non, i, j, T[0], T[1], T[2], T[3]);
        EXPECT_EQ(std::make_pair(i, j), std::make_pair(1, 3));
        EXPECT_EQ(std::vector<R>(T, T + 4), (std::vector<R>{4, 0, 0, 2}));
        R E0, E1;
        q.TwiceUnaryTerm(3, E0, E1);
        EXPECT_EQ(E0, R(0));
        EXPECT_EQ(E1, R(-6));
        EXPECT_EQ(q.NextEdge(-1), sub);
        EXPECT_EQ(q.NextEdge(sub), non);
        EXPECT_EQ(q.NextEdge(non), -1);
    }
}

TEST(Energy, NextEdgeSkipsFreeSlots) {
    QpboSolver<int> q(3, 20);
    q.CreateNodes(3);
    for (int e = 0; e < 12; ++e) q.AddPairwise(e % 3, (e + 1) % 3, 0, 1, 1, 0);
    // Free some slots the way merging does: the slot's arcs lose their sisters.
    for (int e : {0, 4, 5, 11}) {
        q.arcs[0][2 * e].sister = 0;
        q.arcs[0][2 * e + 1].sister = 0;
    }
    std::vector<int> walked;
    for (int e = q.NextEdge(-1); e >= 0; e = q.NextEdge(e)) walked.push_back(e);
    EXPECT_EQ(walked, (std::vector<int>{1, 2, 3, 6, 7, 8, 9, 10}));
    EXPECT_EQ(q.NextEdge(q.GetEdgeCapacity() - 1), -1);
    EXPECT_EQ(q.NextEdge(-5), 1);
}

TYPED_TEST(EnergyTyped, RandomEnergiesMatchTheModelBeforeAndAfterFlow) {
    int pushes = 0;
    for (int stage = 0; stage <= 1; ++stage) {
        for (unsigned seed = 1; seed <= 25; ++seed) {
            SCOPED_TRACE(testing::Message() << "stage " << stage << " seed " << seed);
            std::mt19937 rng(seed);
            RandomEnergyOptions o;
            o.n = 7;
            o.terms = 14;
            o.isolated = 1;
            const EnergyModel m = random_energy(rng, o);
            QpboSolver<TypeParam> q(o.n, 4);
            load(q, m);
            if (stage) q.enter_second_stage(false);
            expect_twice_energy_matches(q, m);
            pushes += push_random_flow(q, rng, 3);
            expect_twice_energy_matches(q, m);
            // The read-back agrees with the arc-by-arc evaluation as well.
            const std::vector<int> x = labelling_of(m.n, seed * 37u % 128u);
            EXPECT_EQ(static_cast<long double>(q.TwiceEnergy(x.data())), twice_stored_energy(q, x));
            // The bound holds for every labelling.
            const long double bound = static_cast<long double>(q.TwiceLowerBound());
            EXPECT_LE(bound, 2 * m.minimum());
            if (::testing::Test::HasFailure()) return;
        }
    }
    EXPECT_GT(pushes, 50);  // the flow part did something
}

TYPED_TEST(EnergyTyped, LabelEnergyReadsLabelsAndSeeds) {
    std::mt19937 rng(3);
    RandomEnergyOptions o;
    o.n = 6;
    const EnergyModel m = random_energy(rng, o);
    QpboSolver<TypeParam> q(o.n, 0);
    load(q, m);
    for (int stage = 0; stage <= 1; ++stage) {
        if (stage) q.enter_second_stage(false);
        for (std::uint32_t code = 0; code < 729; code += 7) {  // labels in {0, 1, -1}
            std::vector<int> labels(6), seeds(6);
            std::uint32_t c = code;
            for (int k = 0; k < 6; ++k, c /= 3) {
                labels[std::size_t(k)] = int(c % 3) == 2 ? -1 : int(c % 3);
                seeds[std::size_t(k)] = int((code >> k) & 1);
                q.nodes[0][k].label = labels[std::size_t(k)];
                q.nodes[0][k].seed_label = unsigned(seeds[std::size_t(k)]);
            }
            EXPECT_EQ(q.TwiceLabelEnergy(false), q.TwiceEnergy(labels.data()));
            EXPECT_EQ(q.TwiceLabelEnergy(true), q.TwiceEnergy(seeds.data()));
            EXPECT_EQ(static_cast<long double>(q.TwiceLabelEnergy(true)), 2 * m.evaluate(seeds));
        }
    }
}

TEST(Energy, LowerBoundIsTightWhenEveryTermIsAtItsCheapest) {
    // Unary terms and submodular terms with a zero diagonal: labelling each
    // variable by its cheaper unary value costs exactly the bound when no
    // pairwise term is paid.
    QpboSolver<std::int64_t> q(3, 2);
    q.CreateNodes(3);
    q.AddUnary(0, 5, 1);
    q.AddUnary(1, 2, 3);
    q.AddUnary(2, 0, -4);
    q.AddPairwise(0, 2, 0, 3, 3, 0);
    q.AddPairwise(0, 1, 0, 2, 0, 0);
    const int best[3] = {1, 0, 1};
    EXPECT_EQ(q.TwiceLowerBound(), 2 * (1 + 2 - 4));
    EXPECT_EQ(q.TwiceEnergy(best), q.TwiceLowerBound());
}

TEST(Energy, PreconditionsSayWhatTheCallerDidWrong) {
    QpboSolver<double> q(2, 2);
    q.CreateNodes(2);
    q.AddPairwise(0, 1, 0, 1, 1, 0);
    double a, b, c, d;
    int i, j;
    EXPECT_EQ(fatal_message([&] { q.TwiceUnaryTerm(2, a, b); }),
              "TwiceUnaryTerm: variable 2 out of range 0..1");
    EXPECT_EQ(fatal_message([&] { q.TwiceUnaryTerm(-1, a, b); }),
              "TwiceUnaryTerm: variable -1 out of range 0..1");
    EXPECT_EQ(fatal_message([&] { q.TwicePairwiseTerm(1, i, j, a, b, c, d); }),
              "TwicePairwiseTerm: edge 1 is not in use");
    const std::string range = " out of range 0.." + std::to_string(q.GetEdgeCapacity() - 1);
    EXPECT_EQ(fatal_message([&] { q.TwicePairwiseTerm(-1, i, j, a, b, c, d); }),
              "TwicePairwiseTerm: edge -1" + range);
    EXPECT_EQ(fatal_message([&] { q.TwicePairwiseTerm(99, i, j, a, b, c, d); }),
              "TwicePairwiseTerm: edge 99" + range);
    QpboSolver<double> empty(1, 1);
    EXPECT_EQ(fatal_message([&] { empty.TwiceUnaryTerm(0, a, b); }),
              "TwiceUnaryTerm: variable 0 out of range: there are none");
}

// After the solve of an all-submodular energy the bound is the minimum.
TYPED_TEST(EnergyTyped, LowerBoundAfterSolveIsTheMinimumWhenSubmodular) {
    for (unsigned seed = 1; seed <= 25; ++seed) {
        SCOPED_TRACE(seed);
        QpboSolver<TypeParam> q(8, 4);
        const EnergyModel m = solve_random_energy(q, seed, 0);
        EXPECT_EQ(static_cast<long double>(q.TwiceLowerBound()), 2 * m.minimum());
        // The labels reached it, and the energy read back has not moved.
        EXPECT_EQ(static_cast<long double>(q.TwiceLabelEnergy(false)), 2 * m.minimum());
        expect_twice_energy_matches(q, m);
    }
}

// With non-submodular terms the bound still holds after the solve.
TYPED_TEST(EnergyTyped, LowerBoundAfterSolveHolds) {
    for (unsigned seed = 1; seed <= 25; ++seed) {
        SCOPED_TRACE(seed);
        QpboSolver<TypeParam> q(8, 4);
        const EnergyModel m = solve_random_energy(q, seed, 0.5);
        EXPECT_LE(static_cast<long double>(q.TwiceLowerBound()), 2 * m.minimum());
        expect_twice_energy_matches(q, m);
    }
}

// The energy bound holds each variable, not the whole energy: an int32
// energy over a large image can sum far beyond 32 bits although every
// capacity fits. The three sums are exact there all the same, the constant
// included (here it alone passes 2^31), above and below.
TEST(Energy, SumsOfInt32EnergiesBeyond32BitsAreExact) {
    const int n = 3000;
    const std::int64_t big = 1000000;
    for (int sign : {1, -1}) {
        SCOPED_TRACE(sign);
        QpboSolver<int> q(n, n);
        q.CreateNodes(n);
        // Unary terms (2 big, big) times sign and chain terms (big, big + 5,
        // big + 5, big): the constant is n big from the chain plus 2 n big
        // sign from the unary terms, 9e9 or -3e9.
        for (int v = 0; v < n; ++v) q.AddUnary(v, int(sign * 2 * big), int(sign * big));
        for (int v = 0; v + 1 < n; ++v) q.AddPairwise(v, v + 1, int(big), int(big + 5), int(big + 5), int(big));
        auto twice_model = [&](const std::vector<int>& x) {
            std::int64_t e = 0;
            for (int v = 0; v < n; ++v) e += sign * (x[std::size_t(v)] ? big : 2 * big);
            for (int v = 0; v + 1 < n; ++v) e += big + (x[std::size_t(v)] != x[std::size_t(v) + 1] ? 5 : 0);
            return 2 * e;
        };
        std::vector<int> zeros(n, 0), ones(n, 1), stripes(n);
        for (int v = 0; v < n; ++v) stripes[std::size_t(v)] = (v / 7) % 2;
        for (const auto* x : {&zeros, &ones, &stripes}) EXPECT_EQ(q.TwiceEnergy(x->data()), twice_model(*x));
        q.Solve();
        // The minimum: every variable on its cheaper unary value, no chain
        // term paid (sign 1: all ones, sign -1: all zeros).
        const std::vector<int>& best = sign > 0 ? ones : zeros;
        EXPECT_EQ(q.TwiceLowerBound(), twice_model(best));
        EXPECT_EQ(q.TwiceLabelEnergy(false), twice_model(best));
        for (const auto* x : {&zeros, &ones, &stripes}) EXPECT_EQ(q.TwiceEnergy(x->data()), twice_model(*x));
    }
}
