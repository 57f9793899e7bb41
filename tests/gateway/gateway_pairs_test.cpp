// Terms on one pair of variables reach the graph as one edge: the module
// solves the energy, not the list of terms it was written as. Two terms whose
// sum is the zero energy must give what the zero energy gives, and any energy
// with repeated pairs (in either order, beside triple terms) must give what
// the same energy gives with each pair summed into one column.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <utility>

#include "solver/random.h"
#include "support/gateway_calls.h"
#include "support/gateway_problem.h"

namespace {

using host::Array;

struct Instance {
    const char* name;
    mxClassID energy_class;
    bool wide;
};
const Instance instances[] = {{"int32", mxINT32_CLASS, false},
                              {"int32_wide", mxINT32_CLASS, true},
                              {"int64", mxINT64_CLASS, false},
                              {"double", mxDOUBLE_CLASS, false}};

class SummedPairs : public ::testing::TestWithParam<Instance> {
protected:
    // Labels and counts of a call with `passes` probing passes and move `mode`.
    std::pair<std::vector<std::int32_t>, std::vector<std::int32_t>> solve(const gw::Problem& p, int mode,
                                                                          int passes) const {
        const mxClassID c = GetParam().energy_class;
        Array U = p.U(c), PI, PE, TI, TE;
        p.pairwise(c, PI, PE);
        p.triple(c, TI, TE);
        Array o = host::int32s(1, 4, {std::int32_t(p.model.n), mode, passes, GetParam().wide ? 1 : 0});
        // The move's order comes from the module's generator, whose state
        // carries over from call to call: start both calls alike.
        qpbo::srand15(1);
        const host::CallResult r = p.triples.empty() ? gw::call(2, gw::args({&U, &PI, &PE, &o}))
                                                     : gw::call(2, gw::args({&U, &PI, &PE, &TI, &TE, &o}));
        EXPECT_TRUE(r.ok) << r.error;
        if (!r.ok) return {};
        return {gw::int32_values(r.outputs[0]), gw::int32_values(r.outputs[1])};
    }
};

// shared/findings' parallel_terms: E11 = -1 and E11 = +1 on one pair, the
// second also written the other way round.
TEST_P(SummedPairs, TermsThatCancelGiveTheZeroEnergy) {
    for (const std::vector<std::uint32_t>& pi : {std::vector<std::uint32_t>{1, 2, 1, 2}, {1, 2, 2, 1}}) {
        gw::Problem p;
        p.model.n = 2;
        const auto v = [&pi](std::size_t k) { return int(pi[k]) - 1; };
        p.model.pairwise = {{v(0), v(1), 0, 0, 0, -1}, {v(2), v(3), 0, 0, 0, 1}};
        for (int passes : {0, 3}) {
            const auto r = solve(p, 0, passes);
            EXPECT_EQ(r.first, (std::vector<std::int32_t>{0, 0})) << "passes " << passes;
            EXPECT_EQ(r.second, (std::vector<std::int32_t>{0, 0, 0}));
        }
    }
}

// The same energy with its pairs summed into single columns, in the order in
// which each pair first occurs.
gw::Problem summed(const gw::Problem& p) {
    gw::Problem s = p;
    s.model.pairwise.clear();
    std::map<std::pair<int, int>, std::size_t> at;
    for (const auto& t : p.model.pairwise) {
        const bool swap = t.i > t.j;
        const std::pair<int, int> key(swap ? t.j : t.i, swap ? t.i : t.j);
        const double e[4] = {t.e00, swap ? t.e10 : t.e01, swap ? t.e01 : t.e10, t.e11};
        auto found = at.find(key);
        if (found == at.end()) {
            at[key] = s.model.pairwise.size();
            s.model.pairwise.push_back({key.first, key.second, e[0], e[1], e[2], e[3]});
        } else {
            auto& q = s.model.pairwise[found->second];
            q.e00 += e[0], q.e01 += e[1], q.e10 += e[2], q.e11 += e[3];
        }
    }
    return s;
}

TEST_P(SummedPairs, RepeatedPairsSolveAsTheirSums) {
    std::mt19937 rng(20261224);
    int repeated = 0, open = 0;
    for (int round = 0; round < 300; ++round) {
        gw::ProblemOptions o;
        o.energy.n = 3 + int(rng() % 10);
        o.energy.terms = 3 * o.energy.n;
        o.energy.nonsub_fraction = 0.6;
        o.energy.repeat_pairs = 0.5;
        o.triples = int(rng() % 3);
        const gw::Problem p = gw::random_problem(rng, o);
        const gw::Problem s = summed(p);
        repeated += s.model.pairwise.size() < p.model.pairwise.size();
        const int mode = int(rng() % 2), passes = int(rng() % 3);
        const auto as_written = solve(p, mode, passes);
        ASSERT_EQ(as_written, solve(s, mode, passes)) << "round " << round;
        open += as_written.second[0] > 0;
        // Proven labels (the move's are a completion, not a proof).
        if (mode == 0) {
            ASSERT_TRUE(p.some_minimiser_agrees(as_written.first)) << "round " << round;
        }
    }
    EXPECT_GT(repeated, 250);
    EXPECT_GT(open, 30);
}

INSTANTIATE_TEST_SUITE_P(Gateway, SummedPairs, ::testing::ValuesIn(instances),
                         [](const ::testing::TestParamInfo<Instance>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
