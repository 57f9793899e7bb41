// Options after the solve: probing, the improvement move and the caller's
// function. The energies have variables that roof duality leaves open, so
// that these steps run.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include "solver/random.h"
#include "support/gateway_calls.h"
#include "support/gateway_problem.h"

namespace {

using host::Array;

const char* const NEEDS_FUNCTION = "options requires function name in second cell.";
const char* const CALLBACK_FAILS = "Callback fails or returns an array of unexpected type/size.";

// Frustrated triangle (variables 1 to 3, all open after the solve) and a
// fourth variable fixed to 1 by its unary term.
struct Triangle {
    Array U = host::int32s(2, 4, {0, 0, 0, 0, 0, 0, 3, 0});
    Array PI = host::uint32s(2, 3, {1, 2, 2, 3, 1, 3});
    Array PE = host::int32s(4, 3, {2, 0, 0, 2, 2, 0, 0, 2, 2, 0, 0, 2});
    std::vector<const mxArray*> with(const Array& options) const {
        return {U.get(), PI.get(), PE.get(), options.get()};
    }
};

Array opts(const std::vector<std::int32_t>& v) { return host::int32s(1, v.size(), v); }

Array pair_cell(Array options, Array function) {
    std::vector<Array> e;
    e.push_back(std::move(options));
    e.push_back(std::move(function));
    return host::cell(1, 2, std::move(e));
}

// A callback that records what it was given and answers with `answer`.
struct Recorder {
    int calls = 0;
    std::vector<std::int32_t> seen;
    std::function<Array(const std::vector<std::int32_t>&)> answer;
    host::Callable callable() {
        return [this](const std::vector<const mxArray*>& args) {
            ++calls;
            EXPECT_EQ(args.size(), 1u);
            EXPECT_EQ(mxGetClassID(args[0]), mxINT32_CLASS);
            seen = host::values<std::int32_t>(args[0]);
            return answer(seen);
        };
    }
};

// ------------------------------------------------------ refusals of mode 2
TEST(Callback, ModeTwoWithoutAFunction) {
    Triangle t;
    std::vector<Array> forms;
    forms.push_back(opts({4, 2, 0}));
    std::vector<Array> one;
    one.push_back(opts({4, 2}));
    forms.push_back(host::cell(1, 1, std::move(one)));
    for (const Array& o : forms) {
        const host::CallResult r = gw::call(2, t.with(o));
        EXPECT_EQ(r.error, NEEDS_FUNCTION);
    }
}

// The message keeps its first sentence and says what went wrong: the
// callee's own message, or what it returned instead of the labels.
TEST(Callback, FailuresAndWrongResults) {
    struct Row {
        const char* name;
        std::function<Array(const std::vector<std::int32_t>&)> answer;
        const char* detail;
    };
    const Row rows[] = {
        {"double_result",
         [](const std::vector<std::int32_t>&) {
             return host::doubles(4, 1, {0, 0, 0, 0});
         },
         " It returned an array of class double with 4 elements; expected a logical array of 4 elements."},
        {"int32_result",
         [](const std::vector<std::int32_t>&) {
             return host::int32s(4, 1, {0, 0, 0, 0});
         },
         " It returned an array of class int32 with 4 elements; expected a logical array of 4 elements."},
        {"too_few",
         [](const std::vector<std::int32_t>&) {
             return host::logicals(3, 1, {0, 0, 0});
         },
         " It returned an array of class logical with 3 elements; expected a logical array of 4 elements."},
        {"too_many",
         [](const std::vector<std::int32_t>&) {
             return host::logicals(5, 1, {0, 0, 0, 0, 0});
         },
         " It returned an array of class logical with 5 elements; expected a logical array of 4 elements."},
        {"empty", [](const std::vector<std::int32_t>&) { return host::logicals(0, 1, {}); },
         " It returned an array of class logical with 0 elements; expected a logical array of 4 elements."},
        {"fails", [](const std::vector<std::int32_t>&) -> Array { throw std::runtime_error("callee"); },
         " callee"},
        {"raises",
         [](const std::vector<std::int32_t>&) -> Array {
             mexErrMsgTxt("callee raises");
             return Array();
         },
         " callee raises"},
        {"returns_nothing", [](const std::vector<std::int32_t>&) { return Array(); }, ""},
    };
    Triangle t;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Recorder rec;
        rec.answer = row.answer;
        Array o = pair_cell(opts({4, 2, 0}), host::function(rec.callable()));
        const host::CallResult r = gw::call(2, t.with(o));
        EXPECT_EQ(r.error, std::string(CALLBACK_FAILS) + row.detail);
        EXPECT_EQ(rec.calls, 1);
        // The callback sees the labels after the solve, -1 for open ones.
        EXPECT_EQ(rec.seen, (std::vector<std::int32_t>{-1, -1, -1, 1}));
    }
}

TEST(Callback, WhatCannotBeCalled) {
    Triangle t;
    std::vector<Array> targets;
    targets.push_back(host::chars("no_such_function"));
    targets.push_back(host::doubles(0, 0, {}));  // an unset element in one host
    targets.push_back(Array());                  // ... and in the other
    targets.push_back(host::int32s(1, 1, {7}));
    for (Array& f : targets) {
        const bool unset = !f;
        Array o = pair_cell(opts({4, 2, 0}), std::move(f));
        const host::CallResult r = gw::call(1, t.with(o));
        EXPECT_EQ(r.error, std::string(CALLBACK_FAILS) +
                               (unset ? " The function element of the options cell is unset." : ""));
    }
}

TEST(Callback, NotCalledWhenEverythingIsLabelled) {
    Recorder rec;
    rec.answer = [](const std::vector<std::int32_t>&) { return Array(); };
    Array U = host::int32s(2, 2, {0, 4, 4, 0}), PI = host::uint32s(2, 1, {1, 2});
    Array PE = host::int32s(4, 1, {0, 1, 1, 0});
    Array o = pair_cell(opts({2, 2, 3}), host::function(rec.callable()));
    const host::CallResult r = gw::call(2, gw::args({&U, &PI, &PE, &o}));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(rec.calls, 0);
    EXPECT_EQ(gw::int32_values(r.outputs[0]), (std::vector<std::int32_t>{0, 1}));
}

// ------------------------------------------------------ improvement move
long double energy_of(const gw::Problem& p, const std::vector<std::int32_t>& labels) {
    std::vector<int> x(labels.begin(), labels.end());
    return p.evaluate(x);
}

gw::Problem frustrated(std::mt19937& rng, int n) {
    gw::ProblemOptions o;
    o.energy.n = n;
    o.energy.terms = 2 * n;
    o.energy.range = 9;
    o.energy.nonsub_fraction = 0.8;
    o.energy.repeat_pairs = 0.2;
    return gw::random_problem(rng, o);
}

// Mode 1, -1, 3 seed zeros; mode 2 the callback's labels (here random). The
// move gives every reported variable 0 or 1, keeps the labels of the solve,
// and never ends above the seed's energy; the counts still say how many were
// open after the solve.
TEST(Improvement, SeedsAndResults) {
    std::mt19937 rng(5);
    int improved_runs = 0;
    // Terms on one pair are summed, which labels many of these energies
    // whole: enough rounds that the move runs on a good number of them.
    for (int round = 0; round < 1000; ++round) {
        const gw::Problem p = frustrated(rng, 3 + int(rng() % 8));
        Array U = p.U(mxINT32_CLASS), PI, PE;
        p.pairwise(mxINT32_CLASS, PI, PE);
        Array plain = opts({});
        const host::CallResult solved = gw::call(2, gw::args({&U, &PI, &PE, &plain}));
        ASSERT_TRUE(solved.ok) << solved.error;
        const std::vector<std::int32_t> roof = gw::int32_values(solved.outputs[0]);
        const std::int32_t open = gw::int32_values(solved.outputs[1])[0];
        if (open == 0) continue;
        ++improved_runs;
        // The last mode-2 round proposes a global minimum: the move must then
        // return one too.
        const std::vector<std::vector<int>> minimisers = p.minimisers();
        const long double minimum = p.evaluate(minimisers[0]);
        const std::int32_t modes[] = {1, -1, 3, 2, 2};
        for (std::size_t k = 0; k < 5; ++k) {
            const std::int32_t mode = modes[k];
            std::vector<std::int32_t> proposal(roof.size());
            for (auto& v : proposal) v = std::int32_t(rng() % 2);
            if (k == 4) proposal.assign(minimisers[0].begin(), minimisers[0].begin() + long(roof.size()));
            Recorder rec;
            rec.answer = [&proposal](const std::vector<std::int32_t>&) {
                return host::logicals(1, proposal.size(), std::vector<int>(proposal.begin(), proposal.end()));
            };
            Array o = mode == 2
                          ? pair_cell(opts({std::int32_t(roof.size()), 2}), host::function(rec.callable()))
                          : opts({std::int32_t(roof.size()), mode, 0});
            const host::CallResult r = gw::call(2, gw::args({&U, &PI, &PE, &o}));
            ASSERT_TRUE(r.ok) << r.error;
            const std::vector<std::int32_t> labels = gw::int32_values(r.outputs[0]);
            EXPECT_EQ(gw::int32_values(r.outputs[1]), (std::vector<std::int32_t>{open, 0, open}));
            EXPECT_EQ(rec.calls, mode == 2 ? 1 : 0);
            if (mode == 2) {
                EXPECT_EQ(rec.seen, roof);
            }
            std::vector<std::int32_t> seed(roof.size());
            for (std::size_t v = 0; v < roof.size(); ++v) {
                ASSERT_TRUE(labels[v] == 0 || labels[v] == 1);
                if (roof[v] >= 0) {
                    EXPECT_EQ(labels[v], roof[v]);
                }
                seed[v] = roof[v] >= 0 ? roof[v] : (mode == 2 ? proposal[v] : 0);
            }
            EXPECT_LE(energy_of(p, labels), energy_of(p, seed)) << "round " << round << " mode " << mode;
            if (k == 4) {
                EXPECT_EQ(energy_of(p, labels), minimum) << "round " << round;
            }
        }
    }
    EXPECT_GT(improved_runs, 30);
}

// The callback may also be named; it then is called through "feval" by name.
TEST(Improvement, CallbackByName) {
    Recorder rec;
    rec.answer = [](const std::vector<std::int32_t>&) { return host::logicals(4, 1, {1, 0, 1, 0}); };
    host::register_function("propose_labels", rec.callable());
    Triangle t;
    Array o = pair_cell(opts({4, 2, 0}), host::chars("propose_labels"));
    const host::CallResult r = gw::call(2, t.with(o));
    host::unregister_function("propose_labels");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(rec.calls, 1);
    // Every labelling of the triangle but 0, 0, 0 and 1, 1, 1 is a minimiser,
    // the proposal among them: the move never ends above it. Variable 4
    // keeps its label 1 whatever is proposed.
    const std::vector<std::int32_t> labels = gw::int32_values(r.outputs[0]);
    EXPECT_FALSE(labels[0] == labels[1] && labels[1] == labels[2]);
    EXPECT_EQ(labels[3], 1);
    EXPECT_EQ(gw::int32_values(r.outputs[1]), (std::vector<std::int32_t>{3, 0, 3}));
}

// The shuffle draws count - 1 numbers from the module's generator and never
// seeds it: after the call the generator is exactly count - 1 draws further.
TEST(Improvement, ShuffleDrawsFromTheUnseededGenerator) {
    struct Row {
        std::int32_t reported;  // of the triangle's 3 open variables
        int draws;
    };
    for (const Row row : {Row{3, 2}, Row{2, 1}, Row{1, 0}, Row{0, 0}}) {
        Triangle t;
        Array o = opts({row.reported, 1, 0});
        qpbo::srand15(777);
        const host::CallResult r = gw::call(1, t.with(o));
        ASSERT_TRUE(r.ok) << r.error;
        const int next = qpbo::rand15();
        qpbo::srand15(777);
        for (int k = 0; k < row.draws; ++k) qpbo::rand15();
        EXPECT_EQ(next, qpbo::rand15()) << "reported " << row.reported;
    }
}

// ------------------------------------------------------------- probing
// The driver's four instances: the energy class, and for int32 whether
// options element 4 asks for the solve in 64 bits. Integer-valued doubles are
// probed exactly, like the integer classes.
struct Instance {
    const char* name;
    mxClassID c;
    bool wide;
};
const Instance kInstances[] = {
    {"int32", mxINT32_CLASS, false},
    {"int32_solved_in_64_bits", mxINT32_CLASS, true},
    {"int64", mxINT64_CLASS, false},
    {"double", mxDOUBLE_CLASS, false},
};

class Probing : public ::testing::TestWithParam<Instance> {
protected:
    // The options [N mode passes], with element 4 set for the 64-bit solve.
    static std::vector<std::int32_t> options(std::int32_t n, std::int32_t mode, std::int32_t passes) {
        std::vector<std::int32_t> v = {n, mode, passes};
        if (GetParam().wide) v.push_back(1);
        return v;
    }
    // A call on p's unary, pairwise and triple terms in the instance's class.
    static host::CallResult call(const gw::Problem& p, const Array& options) {
        const mxClassID c = GetParam().c;
        Array U = p.U(c), PI, PE, TI, TE;
        p.pairwise(c, PI, PE);
        p.triple(c, TI, TE);
        return gw::call(2, gw::args({&U, &PI, &PE, &TI, &TE, &options}));
    }
    // A frustrated energy of 3 to 12 variables with up to two triple terms.
    static gw::Problem problem(std::mt19937& rng) { return gw::frustrated_problem(rng); }
    // The same, made symmetric under flipping every variable: no label is in
    // every minimiser, so only weak persistencies can fix variables.
    static gw::Problem flip_symmetric(std::mt19937& rng) {
        gw::Problem p = problem(rng);
        p.model.unary.clear();
        p.count_u = true;
        for (auto& t : p.model.pairwise) {
            t.e11 = t.e00;
            t.e10 = t.e01;
        }
        for (gw::Triple& t : p.triples)
            for (int k = 0; k < 4; ++k) t.E[7 - k] = t.E[k];
        return p;
    }
};

TEST_P(Probing, LabelsAgreeWithAMinimiserAndCountsFollow) {
    std::mt19937 rng(11);
    int probed = 0, fixed_by_probing = 0;
    for (int round = 0; round < 400; ++round) {
        const gw::Problem p = problem(rng);
        const std::int32_t passes = 1 + std::int32_t(rng() % 3);
        const host::CallResult r = call(p, opts(options(std::int32_t(p.model.n), 0, passes)));
        ASSERT_TRUE(r.ok) << r.error;
        const std::vector<std::int32_t> labels = gw::int32_values(r.outputs[0]);
        const std::vector<std::int32_t> counts = gw::int32_values(r.outputs[1]);
        int open = 0;
        for (std::int32_t l : labels) open += l < 0;
        EXPECT_EQ(counts[1], 0);
        EXPECT_EQ(counts[2], open);
        EXPECT_LE(counts[2], counts[0]);
        ASSERT_TRUE(p.some_minimiser_agrees(labels)) << "round " << round;
        if (counts[0] > 0) ++probed;
        if (counts[2] < counts[0]) ++fixed_by_probing;
    }
    EXPECT_GT(probed, 100);
    EXPECT_GT(fixed_by_probing, 0);
}

// Probing, then the move from zeros: every reported variable gets 0 or 1,
// each label that probing gave stays, and the result is never above the seed
// (the probed labels, 0 for the variables still open). The counts are those
// of probing alone. Probing labels most small random energies completely;
// every other round is flip-symmetric, which leaves more of them to the move
// (weak persistencies still label some).
TEST_P(Probing, ThenImprovementFromZeros) {
    std::mt19937 rng(13);
    int moved = 0;
    for (int round = 0; round < 600; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const gw::Problem p = round % 2 ? flip_symmetric(rng) : problem(rng);
        const std::int32_t n = std::int32_t(p.model.n);
        const std::int32_t passes = 1 + std::int32_t(rng() % 3);
        const host::CallResult a = call(p, opts(options(n, 0, passes)));
        ASSERT_TRUE(a.ok) << a.error;
        const std::vector<std::int32_t> probed = gw::int32_values(a.outputs[0]);
        const host::CallResult b = call(p, opts(options(n, 1, passes)));
        ASSERT_TRUE(b.ok) << b.error;
        const std::vector<std::int32_t> labels = gw::int32_values(b.outputs[0]);
        EXPECT_EQ(gw::int32_values(b.outputs[1]), gw::int32_values(a.outputs[1]));
        ASSERT_EQ(labels.size(), probed.size());
        std::vector<std::int32_t> seed(probed.size());
        for (std::size_t v = 0; v < labels.size(); ++v) {
            ASSERT_TRUE(labels[v] == 0 || labels[v] == 1) << "variable " << v;
            if (probed[v] >= 0) {
                EXPECT_EQ(labels[v], probed[v]) << "variable " << v;
            }
            seed[v] = probed[v] >= 0 ? probed[v] : 0;
        }
        EXPECT_LE(energy_of(p, labels), energy_of(p, seed));
        moved += gw::int32_values(a.outputs[1])[2] > 0;
    }
    EXPECT_GT(moved, 50);
}

TEST_P(Probing, ThenImprovementGivesEveryReportedVariableALabel) {
    std::mt19937 rng(12);
    for (int round = 0; round < 200; ++round) {
        const gw::Problem p = problem(rng);
        Recorder rec;
        rec.answer = [](const std::vector<std::int32_t>& seen) {
            std::vector<int> v;
            for (std::int32_t s : seen) v.push_back(s == 1);
            return host::logicals(seen.size(), 1, v);
        };
        const std::int32_t reported = std::int32_t(p.model.n) - std::int32_t(rng() % 2);
        Array o = pair_cell(opts(options(reported, 2, 2)), host::function(rec.callable()));
        const host::CallResult r = call(p, o);
        ASSERT_TRUE(r.ok) << r.error;
        const std::vector<std::int32_t> labels = gw::int32_values(r.outputs[0]);
        const std::vector<std::int32_t> counts = gw::int32_values(r.outputs[1]);
        ASSERT_EQ(labels.size(), std::size_t(reported));
        for (std::int32_t l : labels) EXPECT_TRUE(l == 0 || l == 1);
        EXPECT_EQ(rec.calls, counts[0] > 0 ? 1 : 0);
        if (rec.calls) {
            // The callback sees the labels after probing: -1 exactly for the
            // variables still open, which the third count gives.
            int open = 0;
            for (std::int32_t s : rec.seen) open += s == -1;
            EXPECT_EQ(open, counts[2]);
            EXPECT_EQ(rec.seen.size(), std::size_t(reported));
        }
    }
}

// Probing starts from what the solve proved: every label of a call without
// probing comes back, the same, from a call with probing, and the third count
// never exceeds the first. Isolated variables and triple terms make variables
// that only weak persistencies label.
TEST_P(Probing, KeepsEveryLabelOfTheSolve) {
    std::mt19937 rng(21);
    int weak_only = 0;
    for (int round = 0; round < 300; ++round) {
        gw::ProblemOptions o;
        o.energy.n = 4 + int(rng() % 9);
        o.energy.terms = o.energy.n;
        o.energy.nonsub_fraction = 0.6;
        o.energy.isolated = int(rng() % 3);
        o.energy.unary = rng() % 2 == 0;
        o.triples = int(rng() % 3);
        const gw::Problem p = gw::random_problem(rng, o);
        const std::int32_t n = std::int32_t(p.model.n);
        const host::CallResult a = call(p, opts(options(n, 0, 0)));
        ASSERT_TRUE(a.ok) << a.error;
        const std::vector<std::int32_t> solved = gw::int32_values(a.outputs[0]);
        for (std::int32_t passes : {1, 3}) {
            const host::CallResult b = call(p, opts(options(n, 0, passes)));
            ASSERT_TRUE(b.ok) << b.error;
            const std::vector<std::int32_t> probed = gw::int32_values(b.outputs[0]);
            const std::vector<std::int32_t> counts = gw::int32_values(b.outputs[1]);
            EXPECT_LE(counts[2], counts[0]) << "round " << round;
            for (std::size_t v = 0; v < solved.size(); ++v) {
                if (solved[v] >= 0) {
                    EXPECT_EQ(probed[v], solved[v]) << "round " << round << " variable " << v;
                }
            }
            EXPECT_TRUE(p.some_minimiser_agrees(probed)) << "round " << round;
        }
        weak_only += o.energy.isolated > 0 && !p.all_submodular();
    }
    EXPECT_GT(weak_only, 20);
}

INSTANTIATE_TEST_SUITE_P(Instances, Probing, ::testing::ValuesIn(kInstances),
                         [](const ::testing::TestParamInfo<Instance>& i) { return i.param.name; });

TEST(Probing, PassesZeroOrNegativeDoNotProbe) {
    for (std::int32_t passes : {0, -1, -100}) {
        Triangle t;
        Array o = opts({4, 0, passes});
        const host::CallResult r = gw::call(2, t.with(o));
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(gw::int32_values(r.outputs[0]), (std::vector<std::int32_t>{-1, -1, -1, 1}));
        EXPECT_EQ(gw::int32_values(r.outputs[1]), (std::vector<std::int32_t>{3, 0, 3}));
    }
}

}  // namespace
