// The run-settings form of the options, {options, function, settings}: the
// report in the third output against brute force, the seed, the time limit,
// interrupt requests, progress lines, refusals of bad settings; and the
// double-energy warning as a warning with an identifier.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "support/gateway_calls.h"
#include "support/gateway_problem.h"

namespace {

using host::Array;

Array opts(const std::vector<std::int32_t>& v) { return host::int32s(1, v.size(), v); }

// {options, [], settings}, the settings with no field or one.
Array settings_cell(Array options, std::vector<std::pair<std::string, Array>> fields) {
    std::vector<Array> e;
    e.push_back(std::move(options));
    e.push_back(host::doubles(0, 0, {}));
    e.push_back(host::structure(std::move(fields)));
    return host::cell(1, 3, std::move(e));
}
Array settings_cell(Array options) { return settings_cell(std::move(options), {}); }
Array settings_cell(Array options, std::pair<std::string, Array> f) {
    std::vector<std::pair<std::string, Array>> fields;
    fields.push_back(std::move(f));
    return settings_cell(std::move(options), std::move(fields));
}
std::pair<std::string, Array> field(const std::string& name, double v) {
    return {name, host::doubles(1, 1, {v})};
}

// Report rows (see matlab/qpbo.m).
enum { ENERGY, BOUND, OPEN_SOLVE, OPEN_PROBE, OPEN_MOVE, T_SOLVE, T_PROBE, T_MOVE, CUT_SHORT, T_ALL, ROWS };

gw::Problem frustrated(std::mt19937& rng) { return gw::frustrated_problem(rng); }

host::CallResult solve(const gw::Problem& p, mxClassID c, const Array& options, int nlhs) {
    Array U = p.U(c), PI, PE, TI, TE;
    p.pairwise(c, PI, PE);
    p.triple(c, TI, TE);
    return gw::call(nlhs, gw::args({&U, &PI, &PE, &TI, &TE, &options}));
}

long double minimum(const gw::Problem& p) { return p.evaluate(p.minimisers().front()); }

std::vector<int> as_labels(const std::vector<std::int32_t>& v) {
    return std::vector<int>(v.begin(), v.end());
}

// The report against brute force, for every class, with and without probing
// and the move; labels and counts are those of the plain form.
TEST(Report, AgreesWithBruteForce) {
    std::mt19937 rng(3);
    const mxClassID classes[] = {mxINT32_CLASS, mxINT64_CLASS, mxDOUBLE_CLASS};
    int complete = 0, bound_tight = 0;
    for (int round = 0; round < 300; ++round) {
        const gw::Problem p = frustrated(rng);
        const mxClassID c = classes[round % 3];
        const std::int32_t n = p.model.n, mode = std::int32_t(rng() % 2), passes = std::int32_t(rng() % 3);
        const host::CallResult r = solve(p, c, settings_cell(opts({n, mode, passes})), 3);
        ASSERT_TRUE(r.ok) << r.error;
        const std::vector<std::int32_t> L = gw::int32_values(r.outputs[0]),
                                        C = gw::int32_values(r.outputs[1]);
        const std::vector<double> info = host::values<double>(r.outputs[2].get());
        ASSERT_EQ(info.size(), std::size_t(ROWS));
        if (mode == 0) {
            const host::CallResult plain = solve(p, c, opts({n, mode, passes}), 2);
            ASSERT_TRUE(plain.ok) << plain.error;
            EXPECT_EQ(gw::int32_values(plain.outputs[0]), L);
            EXPECT_EQ(gw::int32_values(plain.outputs[1]), C);
        }
        bool all = true;
        for (std::int32_t l : L) all = all && l >= 0;
        if (all) {
            ++complete;
            EXPECT_EQ(info[ENERGY], double(p.evaluate(as_labels(L)))) << "round " << round;
        } else {
            EXPECT_TRUE(std::isnan(info[ENERGY]));
        }
        const long double low = minimum(p);
        EXPECT_LE(info[BOUND], double(low)) << "round " << round;
        if (info[BOUND] == double(low)) ++bound_tight;
        EXPECT_EQ(info[OPEN_SOLVE], C[0]);
        EXPECT_EQ(info[OPEN_PROBE], C[2]);
        EXPECT_EQ(info[OPEN_MOVE], mode != 0 && C[0] > 0 ? 0 : C[2]);
        EXPECT_EQ(info[CUT_SHORT], 0);
        for (int k : {T_SOLVE, T_PROBE, T_MOVE, T_ALL}) EXPECT_GE(info[k], 0);
        EXPECT_NEAR(info[T_SOLVE] + info[T_PROBE] + info[T_MOVE], info[T_ALL], 1e-9);
    }
    EXPECT_GT(complete, 50);
    EXPECT_GT(bound_tight, 20);
}

// The bound counts what the triple reduction leaves out of the solver: a
// frustrated triangle (all open, roof-dual bound 0, minimum 2) and a
// constant triple term of 5 (no extra variable) have the bound 5.
TEST(Report, BoundWithAConstantTripleTerm) {
    Array U = host::doubles(1, 1, {3}), PI = host::uint32s(2, 3, {1, 2, 2, 3, 1, 3});
    Array PE = host::int32s(4, 3, {2, 0, 0, 2, 2, 0, 0, 2, 2, 0, 0, 2}), TI = host::uint32s(3, 1, {1, 2, 3});
    Array TE = host::int32s(8, 1, {5, 5, 5, 5, 5, 5, 5, 5});
    Array o = settings_cell(opts({}));
    const host::CallResult r = gw::call(3, gw::args({&U, &PI, &PE, &TI, &TE, &o}));
    ASSERT_TRUE(r.ok) << r.error;
    const std::vector<double> info = host::values<double>(r.outputs[2].get());
    EXPECT_EQ(info[OPEN_SOLVE], 3);
    EXPECT_EQ(info[BOUND], 5);
}

// An int32 energy whose bound passes 2^31 (each term far inside the energy
// bound): 3000 variables of unary terms (2e6, 1e6), all labelled 1, and the
// frustrated triangle, open, of bound 0; the bound is 3e9 exactly.
TEST(Report, Int32BoundBeyond32Bits) {
    const std::uint32_t n = 3000;
    std::vector<std::int32_t> u;
    for (std::uint32_t v = 0; v < n; ++v) u.insert(u.end(), {2000000, 1000000});
    u.insert(u.end(), {0, 0, 0, 0, 0, 0});
    Array U = host::int32s(2, n + 3, u);
    Array PI = host::uint32s(2, 3, {n + 1, n + 2, n + 2, n + 3, n + 1, n + 3});
    Array PE = host::int32s(4, 3, {2, 0, 0, 2, 2, 0, 0, 2, 2, 0, 0, 2});
    Array o = settings_cell(opts({}));
    const host::CallResult r = gw::call(3, gw::args({&U, &PI, &PE, &o}));
    ASSERT_TRUE(r.ok) << r.error;
    const std::vector<double> info = host::values<double>(r.outputs[2].get());
    EXPECT_EQ(info[OPEN_SOLVE], 3);
    EXPECT_EQ(info[BOUND], 3e9);
}

// int64 energies whose sum passes 64 bits although every variable is far
// inside the energy bound: n variables of unary terms (2^k + 1, 2^k), all
// labelled 1, with or without the frustrated triangle (open, bound 0). The
// energy is summed exactly; a bound the solver's 64-bit sums cannot hold is
// NaN rather than wrapped. (40 * 2^58 wraps to -6 * 2^60 in 64 bits.)
TEST(Report, Int64SumsBeyond64Bits) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::uint32_t n;
        int k;
        bool triangle;
        double energy, bound;
    } cases[] = {
        {40, 58, false, 40 * std::ldexp(1.0, 58), 40 * std::ldexp(1.0, 58)},
        {40, 58, true, nan, nan},
        {3, 56, true, nan, 3 * std::ldexp(1.0, 56)},  // 8 times the terms still fit
    };
    for (const Case& c : cases) {
        std::vector<std::int64_t> u;
        for (std::uint32_t v = 0; v < c.n; ++v) u.insert(u.end(), {(std::int64_t(1) << c.k) + 1, std::int64_t(1) << c.k});
        u.insert(u.end(), {0, 0, 0, 0, 0, 0});
        const std::uint32_t n = c.n;
        Array U = host::int64s(2, n + 3, u);
        Array PI = c.triangle ? host::uint32s(2, 3, {n + 1, n + 2, n + 2, n + 3, n + 1, n + 3})
                              : host::uint32s(2, 1, {n + 1, n + 2});
        Array PE = c.triangle ? host::int64s(4, 3, {2, 0, 0, 2, 2, 0, 0, 2, 2, 0, 0, 2})
                              : host::int64s(4, 1, {0, 0, 0, 0});
        Array o = settings_cell(opts({}));
        const host::CallResult r = gw::call(3, gw::args({&U, &PI, &PE, &o}));
        ASSERT_TRUE(r.ok) << r.error;
        const std::vector<double> info = host::values<double>(r.outputs[2].get());
        const std::string at = "n = " + std::to_string(c.n) + (c.triangle ? " with the triangle" : "");
        EXPECT_EQ(info[OPEN_SOLVE], c.triangle ? 3 : 0) << at;
        EXPECT_TRUE(std::isnan(c.energy) ? std::isnan(info[ENERGY]) : info[ENERGY] == c.energy) << at;
        EXPECT_TRUE(std::isnan(c.bound) ? std::isnan(info[BOUND]) : info[BOUND] == c.bound) << at;
    }
}

// Every output count from 0 to 3 in the settings form; 4 is refused.
TEST(Report, OutputCounts) {
    Array U = host::int32s(2, 2, {0, 4, 4, 0}), PI = host::uint32s(2, 1, {1, 2});
    Array PE = host::int32s(4, 1, {0, 1, 1, 0});
    for (int nlhs = 0; nlhs <= 3; ++nlhs) {
        Array o = settings_cell(opts({}));
        const host::CallResult r = gw::call(nlhs, gw::args({&U, &PI, &PE, &o}));
        ASSERT_TRUE(r.ok) << r.error;
        ASSERT_EQ(r.outputs.size(), std::size_t(nlhs > 0 ? nlhs : 1));
        EXPECT_EQ(gw::int32_values(r.outputs[0]), (std::vector<std::int32_t>{0, 1}));
        if (nlhs == 3) {
            const std::vector<double> info = host::values<double>(r.outputs[2].get());
            EXPECT_EQ(info[ENERGY], 1);
            EXPECT_EQ(info[BOUND], 1);  // labelled by the solve alone: the bound is the minimum
        }
    }
    Array o = settings_cell(opts({}));
    EXPECT_EQ(gw::call(4, gw::args({&U, &PI, &PE, &o})).error, "Unexpected number of outputs.");
}

// A frustrated ring of n variables (every pair prefers to differ, and the
// chords close odd cycles): roof duality labels little, probing and the move
// have work to do.
struct Ring {
    explicit Ring(int n, std::mt19937& rng) {
        std::vector<double> u, pe;
        std::vector<std::uint32_t> pi;
        for (int v = 0; v < n; ++v) {
            u.push_back(double(rng() % 2));
            u.push_back(double(rng() % 2));
            pi.push_back(std::uint32_t(v + 1));
            pi.push_back(std::uint32_t((v + 1) % n + 1));
            pi.push_back(std::uint32_t(v + 1));
            pi.push_back(std::uint32_t((v + 2) % n + 1));
            for (int k = 0; k < 2; ++k) {
                const double w = double(1 + rng() % 9);
                pe.insert(pe.end(), {w, 0, 0, w});
            }
        }
        U = host::int32s(2, std::size_t(n), std::vector<std::int32_t>(u.begin(), u.end()));
        PI = host::uint32s(2, pi.size() / 2, pi);
        PE = host::int32s(4, pe.size() / 4, std::vector<std::int32_t>(pe.begin(), pe.end()));
    }
    host::CallResult call(const Array& options, int nlhs = 3) const {
        return gw::call(nlhs, gw::args({&U, &PI, &PE, &options}));
    }
    Array U, PI, PE;
};

// Equal seeds give equal labellings and leave the same generator state;
// different seeds may differ.
TEST(Seed, MakesTheMoveReproducible) {
    std::mt19937 rng(8);
    const Ring ring(400, rng);
    std::vector<std::vector<std::int32_t>> by_seed;
    for (double seed : {1.0, 2.0, 3.0}) {
        std::vector<std::int32_t> first;
        for (int k = 0; k < 4; ++k) {
            const host::CallResult r = ring.call(settings_cell(opts({400, 1, 0}), field("Seed", seed)));
            ASSERT_TRUE(r.ok) << r.error;
            const std::vector<std::int32_t> L = gw::int32_values(r.outputs[0]);
            if (k == 0) first = L;
            EXPECT_EQ(L, first) << "seed " << seed << ", call " << k;
        }
        by_seed.push_back(first);
    }
    EXPECT_TRUE(by_seed[0] != by_seed[1] || by_seed[1] != by_seed[2]) << "the seed makes no difference";
}

// A time limit of 0 stops probing at its first check and the move before
// its first step: what is left is proven (some minimiser agrees) and, with
// the move, complete and never above the seed of zeros on the open ones.
TEST(TimeLimit, KeepsOnlyProvenLabels) {
    std::mt19937 rng(21);
    int cut = 0;
    for (int round = 0; round < 200; ++round) {
        const gw::Problem p = frustrated(rng);
        const std::int32_t n = p.model.n;
        for (std::int32_t mode : {0, 1}) {
            const host::CallResult r =
                solve(p, mxINT32_CLASS, settings_cell(opts({n, mode, 3}), field("TimeLimit", 0)), 3);
            ASSERT_TRUE(r.ok) << r.error;
            const std::vector<std::int32_t> L = gw::int32_values(r.outputs[0]),
                                            C = gw::int32_values(r.outputs[1]);
            const std::vector<double> info = host::values<double>(r.outputs[2].get());
            if (C[0] == 0) {
                EXPECT_EQ(info[CUT_SHORT], 0);
                continue;
            }
            ++cut;
            EXPECT_EQ(info[CUT_SHORT], 1) << "round " << round;
            if (mode == 0) {
                EXPECT_TRUE(p.some_minimiser_agrees(L)) << "round " << round;
                EXPECT_GE(C[2], 0);
            } else {
                for (std::int32_t l : L) ASSERT_TRUE(l == 0 || l == 1);
                EXPECT_EQ(info[ENERGY], double(p.evaluate(as_labels(L))));
            }
        }
    }
    EXPECT_GT(cut, 100);
}

// An interrupt request ends the call with its message between steps, in the
// plain form too, leaking nothing (gw::call checks); a request that comes
// after the call's last check changes nothing.
TEST(Interrupt, EndsTheCallBetweenSteps) {
    std::mt19937 rng(2);
    const Ring ring(300, rng);
    const std::string message =
        "Interrupted (Ctrl-C) during probing or the improvement move; everything the call held is released.";
    for (const std::vector<std::int32_t>& o :
         {std::vector<std::int32_t>{300, 0, 2}, {300, 1, 0}, {300, 1, 2}}) {
        host::interrupt_after(0);
        const host::CallResult r = ring.call(opts(o), 2);
        EXPECT_EQ(r.error, message);
        EXPECT_GT(host::interrupt_checks(), 0);
        if (o[2] > 0) {
            host::interrupt_after(5);
            EXPECT_EQ(ring.call(opts(o), 2).error, message) << "after a few probing steps";
        }
        host::interrupt_reset();
        EXPECT_TRUE(ring.call(opts(o), 2).ok);
    }
    host::interrupt_after(1000000000);
    EXPECT_TRUE(ring.call(opts({300, 1, 2}), 2).ok);
    host::interrupt_reset();
}

TEST(Verbose, PrintsProgressLines) {
    std::mt19937 rng(4);
    const Ring ring(200, rng);
    const host::CallResult quiet = ring.call(settings_cell(opts({200, 1, 1})));
    ASSERT_TRUE(quiet.ok) << quiet.error;
    EXPECT_EQ(quiet.printed, "");
    const host::CallResult r = ring.call(settings_cell(opts({200, 1, 1}), field("Verbose", 1)));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_NE(r.printed.find("qpbo: probing done, "), std::string::npos) << r.printed;
    EXPECT_NE(r.printed.find("qpbo: improvement move done over "), std::string::npos) << r.printed;
    EXPECT_NE(r.printed.find(" s in all\n"), std::string::npos) << r.printed;
}

TEST(Settings, Refusals) {
    std::mt19937 rng(1);
    const Ring ring(10, rng);
    struct Row {
        const char* name;
        std::pair<std::string, Array> f;
        const char* message;
    };
    Row rows[] = {
        {"unknown", field("Seeds", 1),
         "options settings: unknown field 'Seeds'; the fields are Seed, TimeLimit and Verbose"},
        {"seed_negative", field("Seed", -1),
         "options settings: Seed must be an integer from 0 to 4294967295"},
        {"seed_fraction", field("Seed", 1.5),
         "options settings: Seed must be an integer from 0 to 4294967295"},
        {"seed_too_large", field("Seed", 4294967296.0),
         "options settings: Seed must be an integer from 0 to 4294967295"},
        {"seed_text",
         {"Seed", host::chars("a")},
         "options settings: Seed must be an integer from 0 to 4294967295"},
        {"seed_two",
         {"Seed", host::doubles(1, 2, {1, 2})},
         "options settings: Seed must be an integer from 0 to 4294967295"},
        {"limit_negative", field("TimeLimit", -1),
         "options settings: TimeLimit must be a number of seconds, 0 or more (Inf: none)"},
        {"limit_nan", field("TimeLimit", std::nan("")),
         "options settings: TimeLimit must be a number of seconds, 0 or more (Inf: none)"},
        {"verbose_nan", field("Verbose", std::nan("")), "options settings: Verbose must be true or false"},
    };
    for (Row& row : rows) {
        std::vector<std::pair<std::string, Array>> f;
        f.push_back(std::move(row.f));
        const host::CallResult r = ring.call(settings_cell(opts({}), std::move(f)));
        EXPECT_EQ(r.error, row.message) << row.name;
    }
    // Settings are read after the options' own checks ...
    std::vector<Array> e;
    e.push_back(host::doubles(1, 1, {3}));
    e.push_back(host::doubles(0, 0, {}));
    e.push_back(host::structure(std::vector<std::pair<std::string, Array>>()));
    EXPECT_EQ(ring.call(host::cell(1, 3, std::move(e))).error, "options should be int32s");
    // ... and only a scalar struct makes a third element acceptable.
    std::vector<Array> e2;
    e2.push_back(opts({}));
    e2.push_back(host::doubles(0, 0, {}));
    e2.push_back(host::doubles(1, 1, {1}));
    EXPECT_EQ(ring.call(host::cell(1, 3, std::move(e2))).error, "options cell array has unexpected size.");
    // An infinite time limit is none.
    EXPECT_TRUE(ring.call(settings_cell(opts({10, 1, 2}), field("TimeLimit", HUGE_VAL))).ok);
}

// The host's allocations of the three outputs (and of the driver's two
// behind them) failing in turn: each call ends with the memory message and
// leaks nothing, also what the driver had already made.
TEST(Report, ExhaustedHostMemory) {
    std::mt19937 rng(6);
    const Ring ring(30, rng);
    for (long n : {0L, 1L, 2L}) {
        host::creation_failure_after(n);
        const host::CallResult r = ring.call(settings_cell(opts({30, 1, 1}), field("Seed", 1)));
        host::creation_failure_reset();
        EXPECT_EQ(r.error, "Not enough memory!") << "allocation " << n;
    }
    EXPECT_TRUE(ring.call(settings_cell(opts({30, 1, 1}))).ok);
}

// The double-energy warning: a warning with an identifier, shown as the text
// the module always printed, silenced by its identifier.
TEST(Warning, HasAnIdentifier) {
    Array U = host::doubles(2, 2, {0, 4, 4, 0}), PI = host::uint32s(2, 1, {1, 2});
    Array PE = host::doubles(4, 1, {0, 1, 1, 0});
    host::CallResult r = gw::call(1, gw::args({&U, &PI, &PE}));
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.warnings.size(), 1u);
    EXPECT_EQ(r.warnings[0].first, "qpbo:nonIntegerEnergies");
    EXPECT_EQ(r.warnings[0].second, "using non-integer energies removes optimality guarantees!");
    EXPECT_EQ(r.printed, "Warning: using non-integer energies removes optimality guarantees!\n");
    host::warning_enabled("qpbo:nonIntegerEnergies", false);
    r = gw::call(1, gw::args({&U, &PI, &PE}));
    host::warning_enabled("qpbo:nonIntegerEnergies", true);
    EXPECT_TRUE(r.warnings.empty());
    EXPECT_EQ(r.printed, "");
}

}  // namespace
