// Exhausted memory at every point of a call: each allocation of the solver's
// allocator in turn (solver storage, pools, the gateway's work arrays,
// probing, the improvement move), and the host's own allocation of the
// outputs. Each failing call ends with the memory message, leaks no array and
// lets no exception out; the next call gives the same result as before.
//
// Which message: every allocation that reports to the solver's error callback
// (the gateway installs one) or is the gateway's or the host's own ends with
// "Not enough memory!". The improvement move's fix records come from a pool
// with no callback: its two blocks (the pool and its one chunk, for fewer
// than 128 open variables) end through the fatal exit, "Unspecified Error".
#include <gtest/gtest.h>

#include <random>

#include "solver/errors.h"
#include "support/gateway_calls.h"
#include "support/gateway_problem.h"

namespace {

using host::Array;

struct Scenario {
    const char* name;
    mxClassID c;
    int triples;
    std::vector<std::int32_t> options;  // empty: none; mode 2 adds the callback
};

class MemoryExhausted : public ::testing::TestWithParam<Scenario> {};

TEST_P(MemoryExhausted, AtEveryAllocation) {
    const Scenario& sc = GetParam();
    std::mt19937 rng(3);
    gw::ProblemOptions o;
    o.energy.n = 12;
    o.energy.terms = 30;
    o.energy.nonsub_fraction = 0.6;
    o.triples = sc.triples;
    const gw::Problem p = gw::random_problem(rng, o);
    Array U = p.U(sc.c), PI, PE, TI, TE;
    p.pairwise(sc.c, PI, PE);
    p.triple(sc.c, TI, TE);
    // The options as given, and with the improvement move left out.
    auto make_options = [](const std::vector<std::int32_t>& values) {
        Array options;
        if (values.empty()) return options;
        Array v = host::int32s(1, values.size(), values);
        if (values.size() < 2 || values[1] != 2) return v;
        std::vector<Array> e;
        e.push_back(std::move(v));
        e.push_back(host::function([](const std::vector<const mxArray*>& a) {
            std::vector<int> x;
            for (std::int32_t l : host::values<std::int32_t>(a[0])) x.push_back(l == 1);
            return host::logicals(x.size(), 1, x);
        }));
        return host::cell(1, 2, std::move(e));
    };
    const bool improvement = sc.options.size() >= 2 && sc.options[1] != 0;
    std::vector<std::int32_t> without_move = sc.options;
    if (improvement) without_move[1] = 0;
    const Array options = make_options(sc.options), options_without_move = make_options(without_move);
    auto inputs = [&](const Array& o) {
        std::vector<const mxArray*> v = {U.get(), PI.get(), PE.get()};
        if (sc.triples) v.insert(v.end(), {TI.get(), TE.get()});
        if (o) v.push_back(o.get());
        return v;
    };
    const std::vector<const mxArray*> in = inputs(options);

    const long before = qpbo::allocation_count();
    host::CallResult reference = gw::call(2, in);
    ASSERT_TRUE(reference.ok) << reference.error;
    const long allocations = qpbo::allocation_count() - before;
    ASSERT_GT(allocations, 2);
    const std::vector<std::int32_t> labels = gw::int32_values(reference.outputs[0]);
    const std::vector<std::int32_t> counts = gw::int32_values(reference.outputs[1]);
    if (sc.options.size() >= 3) {
        ASSERT_GT(counts[0], 0) << "the energy must leave work for probing";
    }
    if (improvement) {
        ASSERT_GT(counts[0], 0) << "the energy must leave work for the move";
    }
    const bool deterministic = sc.options.size() < 2 || sc.options[1] == 0;  // no shuffle

    // The call without the move makes the same allocations, in the same
    // order, up to where the move begins: the gateway's order array, then
    // the move's fix-record pool.
    long move_begins = allocations;
    if (improvement) {
        const long start = qpbo::allocation_count();
        const host::CallResult plain = gw::call(2, inputs(options_without_move));
        ASSERT_TRUE(plain.ok) << plain.error;
        move_begins = qpbo::allocation_count() - start;
        ASSERT_LE(move_begins + 2, allocations);  // at least the order array and the pool
    }

    std::vector<long> unspecified;  // allocation numbers that end so
    for (long n = 0; n < allocations; ++n) {
        SCOPED_TRACE(n);
        qpbo::allocation_failure_after(n);
        const host::CallResult r = gw::call(2, in);
        qpbo::allocation_failure_reset();
        ASSERT_FALSE(r.ok);
        if (r.error == "Unspecified Error") {
            unspecified.push_back(n);
        } else {
            EXPECT_EQ(r.error, "Not enough memory!");
        }
        const host::CallResult again = gw::call(2, in);
        ASSERT_TRUE(again.ok) << again.error;
        EXPECT_EQ(gw::int32_values(again.outputs[1]), counts);
        if (deterministic) {
            EXPECT_EQ(gw::int32_values(again.outputs[0]), labels);
        }
    }
    // The pool itself right after the order array; its chunk when the first
    // open variable is fixed, which happens only with open variables left.
    if (improvement) {
        ASSERT_FALSE(unspecified.empty());
        EXPECT_EQ(unspecified[0], move_begins + 1);
        EXPECT_EQ(unspecified.size(), counts[2] > 0 ? 2u : 1u);
    } else {
        EXPECT_EQ(unspecified, std::vector<long>{});
    }
    // The host's allocation of the first and of the second output.
    for (long n : {0L, 1L}) {
        host::creation_failure_after(n);
        const host::CallResult r = gw::call(2, in);
        host::creation_failure_reset();
        EXPECT_EQ(r.error, "Not enough memory!");
    }
}

const Scenario scenarios[] = {
    {"pairwise_int32", mxINT32_CLASS, 0, {}},
    {"triples_int64", mxINT64_CLASS, 4, {}},
    {"probing_double", mxDOUBLE_CLASS, 2, {12, 0, 2}},
    {"probing_improvement_int32", mxINT32_CLASS, 2, {12, 1, 2}},
    {"callback_wide", mxINT32_CLASS, 3, {10, 2, 1, 1}},
    // The move with variables still open: its pool takes a chunk.
    {"improvement_int64", mxINT64_CLASS, 3, {12, 1}},
    {"improvement_wide_int32", mxINT32_CLASS, 2, {12, 3, 0, 1}},
    {"callback_double", mxDOUBLE_CLASS, 0, {12, 2}},
};

INSTANTIATE_TEST_SUITE_P(Gateway, MemoryExhausted, ::testing::ValuesIn(scenarios),
                         [](const ::testing::TestParamInfo<Scenario>& i) { return i.param.name; });

}  // namespace
