// Calls that succeed: the outputs of the module (label column, counts) for
// named energies, and labels on random energies checked by brute force, for
// every driver instance (int32, int32 solved in 64 bits, int64, double).
#include <gtest/gtest.h>

#include <random>

#include "support/gateway_calls.h"
#include "support/gateway_problem.h"

namespace {

using host::Array;

const char* const WARNING = "Warning: using non-integer energies removes optimality guarantees!\n";

struct Instance {
    const char* name;
    mxClassID energy_class;
    bool wide;  // int32 energies solved in 64 bits
};
const Instance instances[] = {{"int32", mxINT32_CLASS, false},
                              {"int32_wide", mxINT32_CLASS, true},
                              {"int64", mxINT64_CLASS, false},
                              {"double", mxDOUBLE_CLASS, false}};

class EachInstance : public ::testing::TestWithParam<Instance> {
protected:
    // Options as given, with the 64-bit switch added for the wide instance
    // (missing elements filled with their defaults).
    Array options(std::vector<std::int32_t> o) const {
        if (GetParam().wide) {
            if (o.empty()) o.push_back(std::numeric_limits<std::int32_t>::max());
            while (o.size() < 4) o.push_back(0);
            o[3] = 1;
        }
        return host::int32s(1, o.size(), o);
    }
    Array energies(mwSize m, mwSize n, const std::vector<double>& v) const {
        return host::matrix(GetParam().energy_class, m, n, v);
    }
    // Runs the call with options (when given or needed for the switch).
    host::CallResult run(int nlhs, std::vector<const mxArray*> in, const std::vector<std::int32_t>* o,
                         Array& keep) const {
        if (o || GetParam().wide) {
            keep = options(o ? *o : std::vector<std::int32_t>{});
            in.push_back(keep.get());
        }
        host::CallResult r = gw::call(nlhs, in);
        EXPECT_EQ(r.printed, GetParam().energy_class == mxDOUBLE_CLASS ? WARNING : "");
        return r;
    }
};

std::string instance_name(const ::testing::TestParamInfo<Instance>& info) { return info.param.name; }

// Frustrated triangle: every pair prefers different labels, which three
// variables cannot all have; roof duality labels none of them.
const std::vector<std::uint32_t> triangle_pi = {1, 2, 2, 3, 1, 3};
const std::vector<double> triangle_pe = {1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1};

struct Named {
    const char* name;
    std::vector<double> U;  // 2 x N, or one element: the count
    std::vector<std::uint32_t> PI;
    std::size_t pi_rows;
    std::vector<double> PE;
    bool has_options;
    std::vector<std::int32_t> options;
    std::vector<std::int32_t> labels;
    std::vector<std::int32_t> counts;
};

const std::vector<Named> named = {
    {"unary_only", {5, 0, 0, 5}, {}, 2, {}, false, {}, {1, 0}, {0, 0, 0}},
    {"submodular_pair_overrides", {0, 1, 0, 0}, {1, 2}, 2, {0, 9, 9, 0}, false, {}, {0, 0}, {0, 0, 0}},
    {"non_submodular_pair_decides", {0, 0, 0, 4}, {1, 2}, 2, {9, 0, 0, 9}, false, {}, {1, 0}, {0, 0, 0}},
    {"triangle", {0, 0, 0, 0, 0, 0}, triangle_pi, 2, triangle_pe, false, {}, {-1, -1, -1}, {3, 0, 3}},
    {"triangle_shared_column",
     {3},
     {1, 2, 1, 2, 3, 1, 1, 3, 1},
     3,
     {1, 0, 0, 1},
     false,
     {},
     {-1, -1, -1},
     {3, 0, 3}},
    {"triangle_two_reported", {3}, triangle_pi, 2, triangle_pe, true, {2, 0, 0}, {-1, -1}, {2, 0, 2}},
    {"nothing_reported", {3}, triangle_pi, 2, triangle_pe, true, {0}, {}, {0, 0, 0}},
    {"more_asked_than_there_are", {3}, triangle_pi, 2, triangle_pe, true, {7}, {-1, -1, -1}, {3, 0, 3}},
    // Ten variables, the first three frustrated, the others fixed by unary
    // terms; only the first three are reported.
    {"three_of_ten",
     {0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0},
     triangle_pi,
     2,
     triangle_pe,
     true,
     {3, 0, 0},
     {-1, -1, -1},
     {3, 0, 3}},
    {"labelled_beyond_the_reported",
     {0, 0, 0, 0, 0, 0, 1, 0},
     triangle_pi,
     2,
     triangle_pe,
     true,
     {4, 0, 0},
     {-1, -1, -1, 1},
     {3, 0, 3}},
    {"no_variables", {}, {}, 2, {}, false, {}, {}, {0, 0, 0}},
    {"count_without_terms", {2.9}, {}, 2, {}, false, {}, {0, 0}, {0, 0, 0}},
    // All labelled: the options' improvement (even mode 2 with a plain
    // vector) and probing are not run.
    {"all_labelled_mode_two_plain",
     {5, 0, 0, 5},
     {1, 2},
     2,
     {0, 1, 1, 0},
     true,
     {2, 2, 3},
     {1, 0},
     {0, 0, 0}},
    {"all_labelled_probing", {5, 0, 0, 5}, {1, 2}, 2, {0, 1, 1, 0}, true, {2, 1, 5}, {1, 0}, {0, 0, 0}},
};

TEST_P(EachInstance, NamedEnergies) {
    for (const Named& c : named) {
        SCOPED_TRACE(c.name);
        Array U = c.U.size() == 1 ? host::doubles(1, 1, c.U) : energies(2, c.U.size() / 2, c.U);
        Array PI = host::uint32s(c.pi_rows, c.PI.size() / c.pi_rows, c.PI);
        Array PE = energies(4, c.PE.size() / 4, c.PE);
        Array keep;
        for (int nlhs : {1, 2}) {
            host::CallResult r =
                run(nlhs, {U.get(), PI.get(), PE.get()}, c.has_options ? &c.options : nullptr, keep);
            ASSERT_TRUE(r.ok) << r.error;
            ASSERT_EQ(r.outputs.size(), std::size_t(nlhs));
            const mxArray* L = r.outputs[0].get();
            EXPECT_EQ(mxGetClassID(L), mxINT32_CLASS);
            EXPECT_EQ(host::dims(L), (std::vector<mwSize>{c.labels.size(), 1}));  // 0 x 1 when empty
            EXPECT_EQ(gw::int32_values(r.outputs[0]), c.labels);
            if (nlhs == 2) {
                EXPECT_EQ(mxGetClassID(r.outputs[1].get()), mxINT32_CLASS);
                EXPECT_EQ(host::dims(r.outputs[1].get()), (std::vector<mwSize>{3, 1}));
                EXPECT_EQ(gw::int32_values(r.outputs[1]), c.counts);
            }
        }
    }
}

TEST_P(EachInstance, RandomEnergiesAgainstBruteForce) {
    std::mt19937 rng(1234);
    int complete = 0, partial = 0;
    // Terms on one pair are summed, which labels most of the energies with
    // repeated pairs whole: enough rounds for a good number left partial.
    for (int round = 0; round < 3000; ++round) {
        gw::ProblemOptions o;
        o.energy.n = 1 + int(rng() % 10);
        o.energy.terms = int(rng() % 20);
        o.energy.range = 1 + int(rng() % 20);
        const double shares[] = {0.0, 0.3, 0.9};
        o.energy.nonsub_fraction = shares[rng() % 3];
        o.energy.isolated = int(rng() % 3);
        o.energy.repeat_pairs = 0.3;
        o.energy.unary = rng() % 4 != 0;
        const gw::Problem p = gw::random_problem(rng, o);
        Array U = p.U(GetParam().energy_class), PI, PE;
        p.pairwise(GetParam().energy_class, PI, PE);
        Array keep;
        host::CallResult r = run(2, {U.get(), PI.get(), PE.get()}, nullptr, keep);
        ASSERT_TRUE(r.ok) << r.error;
        const std::vector<std::int32_t> labels = gw::int32_values(r.outputs[0]);
        const std::vector<std::int32_t> counts = gw::int32_values(r.outputs[1]);
        ASSERT_EQ(labels.size(), std::size_t(p.model.n));
        int open = 0;
        for (std::int32_t l : labels) {
            EXPECT_TRUE(l == -1 || l == 0 || l == 1);
            open += l < 0;
        }
        EXPECT_EQ(counts, (std::vector<std::int32_t>{open, 0, open}));
        ASSERT_TRUE(p.some_minimiser_agrees(labels)) << "round " << round;
        if (p.all_submodular()) {
            EXPECT_EQ(open, 0) << "round " << round;
        }
        (open ? partial : complete)++;
    }
    EXPECT_GT(complete, 50);
    EXPECT_GT(partial, 50);
}

TEST_P(EachInstance, RandomTripleEnergiesAgainstBruteForce) {
    std::mt19937 rng(4321);
    int open_total = 0;
    for (int round = 0; round < 400; ++round) {
        gw::ProblemOptions o;
        o.energy.n = 3 + int(rng() % 8);
        o.energy.terms = int(rng() % 12);
        o.energy.nonsub_fraction = 0.3;
        o.energy.unary = rng() % 3 != 0;
        o.triples = int(rng() % 5);
        o.triple_range = 1 + int(rng() % 10);
        const gw::Problem p = gw::random_problem(rng, o);
        Array U = p.U(GetParam().energy_class), PI, PE, TI, TE;
        p.pairwise(GetParam().energy_class, PI, PE);
        p.triple(GetParam().energy_class, TI, TE);
        Array keep;
        host::CallResult r = run(2, {U.get(), PI.get(), PE.get(), TI.get(), TE.get()}, nullptr, keep);
        ASSERT_TRUE(r.ok) << r.error;
        const std::vector<std::int32_t> labels = gw::int32_values(r.outputs[0]);
        // Extra variables of the triple terms are never reported.
        ASSERT_EQ(labels.size(), std::size_t(p.model.n));
        int open = 0;
        for (std::int32_t l : labels) open += l < 0;
        EXPECT_EQ(gw::int32_values(r.outputs[1]), (std::vector<std::int32_t>{open, 0, open}));
        ASSERT_TRUE(p.some_minimiser_agrees(labels)) << "round " << round;
        open_total += open;
    }
    EXPECT_GT(open_total, 0);
}

struct NamedTriple {
    const char* name;
    std::vector<double> TE;
    std::vector<std::int32_t> labels;
};

TEST_P(EachInstance, NamedTripleEnergies) {
    const std::vector<NamedTriple> rows = {
        // 1 unless all three are 1 (then 0): the unique minimiser 1, 1, 1.
        {"all_ones_rewarded", {1, 1, 1, 1, 1, 1, 1, 0}, {1, 1, 1}},
        // 1 when all three are 0, else 0: each variable takes either label in
        // some minimiser, and roof duality labels none of them.
        {"all_zeros_penalised", {1, 0, 0, 0, 0, 0, 0, 0}, {-1, -1, -1}},
        // A cubic term with the constant and pairwise parts as well.
        {"mixed", {3, 5, 2, 9, 4, 1, 7, 0}, {}},
        // Equal entries: a constant, three zero pairwise terms, no extra.
        {"constant", {6, 6, 6, 6, 6, 6, 6, 6}, {0, 0, 0}},
    };
    for (const NamedTriple& row : rows) {
        SCOPED_TRACE(row.name);
        Array U = host::doubles(1, 1, {3});
        Array PI = host::uint32s(2, 0, {}), PE = energies(4, 0, {});
        Array TI = host::uint32s(3, 1, {1, 2, 3}), TE = energies(8, 1, row.TE);
        Array keep;
        host::CallResult r = run(2, {U.get(), PI.get(), PE.get(), TI.get(), TE.get()}, nullptr, keep);
        ASSERT_TRUE(r.ok) << r.error;
        const std::vector<std::int32_t> labels = gw::int32_values(r.outputs[0]);
        ASSERT_EQ(labels.size(), 3u);
        if (!row.labels.empty()) {
            EXPECT_EQ(labels, row.labels);
        }
        gw::Problem p;
        p.model.n = 3;
        gw::Triple t{0, 1, 2, {}};
        for (int k = 0; k < 8; ++k) t.E[k] = row.TE[std::size_t(k)];
        p.triples.push_back(t);
        EXPECT_TRUE(p.some_minimiser_agrees(labels));
    }
    // No triple terms at all: a 3 x 0 TI with an 8 x 0 TE.
    Array U = host::doubles(1, 1, {2});
    Array PI = host::uint32s(2, 1, {1, 2}), PE = energies(4, 1, {0, 5, 5, 0});
    Array TI = host::uint32s(3, 0, {}), TE = energies(8, 0, {});
    Array keep;
    host::CallResult r = run(1, {U.get(), PI.get(), PE.get(), TI.get(), TE.get()}, nullptr, keep);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(gw::int32_values(r.outputs[0]), (std::vector<std::int32_t>{0, 0}));
}

// The four instances see the same integer energy and make the same choices.
TEST(AllInstances, SameLabels) {
    std::mt19937 rng(99);
    for (int round = 0; round < 200; ++round) {
        gw::ProblemOptions o;
        o.energy.n = 2 + int(rng() % 14);
        o.energy.terms = int(rng() % 40);
        o.energy.nonsub_fraction = 0.5;
        const gw::Problem p = gw::random_problem(rng, o);
        std::vector<std::int32_t> first;
        for (const Instance& inst : instances) {
            Array U = p.U(inst.energy_class), PI, PE;
            p.pairwise(inst.energy_class, PI, PE);
            Array wide = host::int32s(1, 4, {1 << 30, 0, 0, 1});
            std::vector<const mxArray*> in = {U.get(), PI.get(), PE.get()};
            if (inst.wide) in.push_back(wide.get());
            host::CallResult r = gw::call(1, in);
            ASSERT_TRUE(r.ok) << r.error;
            const std::vector<std::int32_t> labels = gw::int32_values(r.outputs[0]);
            if (first.empty()) first = labels;
            EXPECT_EQ(labels, first) << inst.name << " round " << round;
        }
    }
}

// Energies beyond the 32-bit range keep their values in the 64-bit instances.
TEST(WideEnergies, KeepTheirExactValues) {
    const std::int64_t big = std::int64_t(1) << 40;
    // Variable 1 prefers 1 by one unit in 2^40; the pair ties it to variable 2.
    Array U = host::int64s(2, 2, {big + 1, big, 0, 0});
    Array PI = host::uint32s(2, 1, {1, 2});
    Array PE = host::int64s(4, 1, {0, big, big, 0});
    host::CallResult r = gw::call(1, gw::args({&U, &PI, &PE}));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(gw::int32_values(r.outputs[0]), (std::vector<std::int32_t>{1, 1}));
    // int32 energies widened: 2^31 - 1 in the unary terms of both variables.
    Array U32 = host::int32s(2, 2, {2147483647, 2147483646, 0, 0});
    Array PE32 = host::int32s(4, 1, {0, 3, 3, 0});
    Array wide = host::int32s(1, 4, {2, 0, 0, 1});
    host::CallResult w = gw::call(1, gw::args({&U32, &PI, &PE32, &wide}));
    ASSERT_TRUE(w.ok) << w.error;
    EXPECT_EQ(gw::int32_values(w.outputs[0]), (std::vector<std::int32_t>{1, 1}));
}

INSTANTIATE_TEST_SUITE_P(Gateway, EachInstance, ::testing::ValuesIn(instances), instance_name);

}  // namespace
