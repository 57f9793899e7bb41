// The roof-duality engine against brute force: random energies of up to 12
// variables, solved with and without merging parallel edges first, with
// either adoption of the runs from scratch, and every labelling the engine
// returns checked against all global minima.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "support/energy_model.h"
#include "support/network_state.h"
#include "support/real_types.h"
#include "support/solver_internals.h"

// Every solver here has its internals open (support/solver_internals.h).
template <typename REAL>
using QpboSolver = qpbo::SolverInternals<REAL>;
using namespace qpbo_test;

namespace {

template <typename REAL>
class EngineBruteForce : public ::testing::Test {};
TYPED_TEST_SUITE(EngineBruteForce, qpbo_test::RealTypes);

bool agrees_with_one(const std::vector<std::vector<int>>& minimisers, const std::vector<int>& labels) {
    for (const auto& x : minimisers) {
        bool ok = true;
        for (std::size_t k = 0; k < x.size() && ok; ++k) ok = labels[k] < 0 || labels[k] == x[k];
        if (ok) return true;
    }
    return false;
}

bool complete(const std::vector<int>& labels) {
    for (int x : labels)
        if (x < 0) return false;
    return true;
}

struct Tally {
    int submodular = 0, other = 0, open_after_solve = 0, gained_by_regions = 0;
};

// One energy, solved one way; failures name the energy's draw. rule is the
// solver's adoption_rule (0: by the graph's shape, 1: near adoption in runs
// from scratch, 3: the first run on the arcs ordered by node).
template <typename REAL>
void solve_and_check(const EnergyModel& m, bool join_first, int rule,
                     const std::vector<std::vector<int>>& minimisers, long double minimum, Tally& tally) {
    SCOPED_TRACE(join_first ? "parallel edges merged first" : "solved directly");
    SCOPED_TRACE(rule == 0   ? "adoption by the graph's shape"
                 : rule == 1 ? "near adoption"
                             : "ordered by node");
    QpboSolver<REAL> q(m.n, int(m.pairwise.size()));
    q.adoption_rule = rule;
    load_model(q, m);
    if (join_first) q.JoinParallelEdges();
    q.Solve();
    const std::vector<int> solved = read_labels(q);
    const bool submodular = all_terms_submodular(m);

    if (submodular && !join_first) {
        EXPECT_EQ(q.stage, 0) << "no second stage for a submodular energy";
        ASSERT_TRUE(complete(solved)) << "a submodular energy is labelled completely";
        EXPECT_EQ(m.evaluate(solved), minimum);
    }
    ASSERT_TRUE(agrees_with_one(minimisers, solved)) << "after Solve";
    for (int x : solved) tally.open_after_solve += x < 0;

    q.FindWeakPersistencies();
    const std::vector<int> weak = read_labels(q);
    for (std::size_t k = 0; k < weak.size(); ++k) {
        if (solved[k] >= 0) {
            ASSERT_EQ(weak[k], solved[k]) << "a label from the solve changed, variable " << k;
        } else {
            tally.gained_by_regions += weak[k] >= 0;
        }
    }
    if (submodular) {
        // The two copies of a submodular energy share no arc, so the regions
        // always separate them.
        ASSERT_TRUE(complete(weak)) << "submodular energy after weak persistencies";
        EXPECT_EQ(m.evaluate(weak), minimum);
    }
    ASSERT_TRUE(agrees_with_one(minimisers, weak)) << "after FindWeakPersistencies";
}

}  // namespace

TYPED_TEST(EngineBruteForce, LabelsAgreeWithOneGlobalMinimum) {
    typedef TypeParam REAL;
    std::mt19937 rng(9001u + sizeof(REAL) * 7u + (REAL(0.5) == 0 ? 0u : 1u));
    Tally tally;
    const int energies = 1000;
    for (int round = 0; round < energies; ++round) {
        RandomEnergyOptions o;
        o.n = 1 + int(rng() % 12);
        o.terms = int(rng() % std::uint32_t(3 * o.n));
        static const double nonsub[] = {0.0, 0.3, 0.85};
        o.nonsub_fraction = nonsub[round % 3];
        o.isolated = int(rng() % 3);
        o.repeat_pairs = (rng() % 2) ? 0.3 : 0.0;
        o.range = 1 + int(rng() % 20);
        o.unary = rng() % 4 != 0;
        const EnergyModel m = random_energy(rng, o);
        SCOPED_TRACE(::testing::Message() << "round " << round << ", n " << o.n << ", terms " << o.terms);

        std::vector<std::vector<int>> minimisers;
        const long double minimum = m.minimum(&minimisers);
        (all_terms_submodular(m) ? tally.submodular : tally.other)++;
        for (int join = 0; join < 2; ++join) {
            for (int rule : {0, 1, 3}) {
                solve_and_check<REAL>(m, join == 1, rule, minimisers, minimum, tally);
                if (::testing::Test::HasFatalFailure()) return;
            }
        }
    }
    // The draws must cover what the checks are about.
    EXPECT_GT(tally.submodular, energies / 4);
    EXPECT_GT(tally.other, energies / 4);
    EXPECT_GT(tally.open_after_solve, 0);
    EXPECT_GT(tally.gained_by_regions, 0);
}
