// Probing against brute force, the improvement move after probing, and the
// driver's edge cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "frontend/probe_settings.h"
#include "solver/flow_journal.h"
#include "solver/headroom.h"
#include "solver/random.h"
#include "support/energy_model.h"
#include "support/fatal_trap.h"
#include "support/probe_energy.h"
#include "support/progress_count.h"
#include "support/real_types.h"
#include "support/solver_internals.h"
#include "support/solver_state.h"

// Every solver here has its internals open (support/solver_internals.h).
template <typename REAL>
using QpboSolver = qpbo::SolverInternals<REAL>;
using qpbo_test::EnergyModel;

namespace {

typedef std::vector<int> V;

struct Combo {
    int passes, spread, mode, weak;
};

std::vector<Combo> all_combos() {
    std::vector<Combo> c;
    for (int passes : {1, 2, 3})
        for (int spread : {-1, 0, 1, 3})
            for (int mode : {0, 1, 2})
                for (int weak : {0, 1}) c.push_back({passes, spread, mode, weak});
    return c;
}

}  // namespace

template <typename REAL>
class ProbeBruteForce : public ::testing::Test {};
TYPED_TEST_SUITE(ProbeBruteForce, qpbo_test::RealTypes);

// For random energies of up to 12 variables and every option combination in
// turn:
// - one global minimum agrees with every fix and merge of the mapping at once;
// - after one pass, every minimiser of the smaller graph, carried back, is a
//   global minimum;
// - the improvement move on the smaller graph completes the labelling, keeps
//   what roof duality proves there, never rises above its seed, and from a
//   minimising seed carries back to a global minimum.
TYPED_TEST(ProbeBruteForce, AgreesWithGlobalMinima) {
    typedef TypeParam REAL;
    const std::vector<Combo> combos = all_combos();
    std::mt19937 rng(1234);
    int energies = 0, runs = 0, fixed_total = 0, merged_total = 0;
    for (int round = 0; round < 1000; ++round) {
        qpbo_test::RandomEnergyOptions o;
        o.n = 2 + int(rng() % 11);
        o.terms = int(rng() % unsigned(2 * o.n + 4));
        o.nonsub_fraction = (rng() % 4) * 0.2;
        o.range = 1 + int(rng() % 10);
        o.unary = rng() % 4 != 0;
        o.repeat_pairs = 0.15;
        const EnergyModel model = qpbo_test::random_energy(rng, o);
        std::vector<V> minimisers;
        const long double best = model.minimum(&minimisers);
        ++energies;
        for (int t = 0; t < 8; ++t) {
            const Combo c = combos[rng() % combos.size()];
            // The last two with near adoption in the runs from scratch, whose
            // trees the probing runs then reuse; every fourth with the holds
            // by the two trees instead of the local search, every fourth
            // with the local search handing its flow to them after a phase.
            const int rule = t < 6 ? 0 : 1;
            const int holds = t % 4 == 3 ? 1 : t % 4 == 1 ? 2 : 0;
            SCOPED_TRACE(testing::Message()
                         << "round " << round << " passes " << c.passes << " spread " << c.spread << " mode "
                         << c.mode << " weak " << c.weak << " rule " << rule << " holds " << holds);
            // Small edge storage, so that implication edges run out of slots.
            QpboSolver<REAL> q(model.n, int(model.pairwise.size()));
            q.adoption_rule = rule;
            q.probe_holds = holds;
            qpbo_test::load(q, model);
            typename QpboSolver<REAL>::ProbeOptions opt;
            opt.max_passes = c.passes;
            opt.spread_steps = c.spread;
            opt.implication_mode = c.mode;
            opt.weak_after_pass = c.weak;
            if (t % 2) opt.shuffle_seed = 1 + unsigned(rng() % 1000);
            V mapping(static_cast<std::size_t>(model.n), -7);
            q.ProbeAll(mapping.data(), opt);
            ++runs;
            const int n_new = q.GetNodeNum();
            ASSERT_GE(n_new, 1);
            for (int m : mapping) {
                ASSERT_GE(m, 0);
                ASSERT_LT(m, 2 * n_new);
                if (m < 2) ++fixed_total;
            }
            const bool agrees = qpbo_test::agrees_with_one_of(mapping, minimisers);
            ASSERT_TRUE(agrees);

            if (c.passes == 1 && n_new <= 11) {
                std::vector<V> small_min;
                qpbo_test::network_minimum(q, &small_min);
                for (const V& y : small_min) {
                    ASSERT_EQ(y[0], 0);
                    ASSERT_EQ(model.evaluate(qpbo_test::carry_back(mapping, y)), best);
                }
            }
            std::vector<int> reps;
            for (int m : mapping)
                if (m >= 2) reps.push_back(m / 2);
            {
                std::vector<int> distinct(reps);
                std::sort(distinct.begin(), distinct.end());
                distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
                merged_total += int(reps.size() - distinct.size());
            }

            // The improvement move from zeros or random seeds, in a shuffled
            // order of the representatives (listed once per variable).
            QpboSolver<REAL> roof(q);
            roof.all_submodular = false;  // the move works on the paired graph
            roof.Solve();
            V seed(static_cast<std::size_t>(n_new), 0);
            if (t % 3 == 1) {
                for (int v = 1; v < n_new; ++v) seed[std::size_t(v)] = int(rng() % 2);
            } else if (t % 3 == 2 && n_new <= 11) {
                std::vector<V> small_min;
                qpbo_test::network_minimum(q, &small_min);
                seed = small_min[rng() % small_min.size()];
            }
            for (int v = 0; v < n_new; ++v) q.SeedLabel(v, seed[std::size_t(v)]);
            std::shuffle(reps.begin(), reps.end(), rng);
            V fixed(static_cast<std::size_t>(n_new), -1);
            q.ImproveLabels(int(reps.size()), reps.data(), fixed.data());
            V y(static_cast<std::size_t>(n_new));
            for (int v = 0; v < n_new; ++v) {
                const int l = q.ReadLabel(v);
                ASSERT_TRUE(l == 0 || l == 1);
                ASSERT_EQ(int(q.nodes[0][v].seed_label), l);
                const int r = roof.ReadLabel(v);
                if (r >= 0) {
                    ASSERT_EQ(l, r) << v;
                    ASSERT_EQ(fixed[std::size_t(v)], 0);
                }
                if (fixed[std::size_t(v)]) {
                    ASSERT_EQ(l, seed[std::size_t(v)]);
                }
                y[std::size_t(v)] = l;
            }
            ASSERT_EQ(y[0], 0);
            ASSERT_LE(qpbo_test::network_energy(q, y), qpbo_test::network_energy(q, seed));
            if (t % 3 == 2 && n_new <= 11) {
                ASSERT_EQ(model.evaluate(qpbo_test::carry_back(mapping, y)), best);
            }
        }
    }
    // The random energies exercise fixing and merging, not only one of them
    // (merges are rarer since weak persistencies fix what they can first).
    EXPECT_GT(fixed_total, runs);
    EXPECT_GT(merged_total, runs / 100);
    (void)energies;
}

namespace {

// A w x h picture whose every pair of pixels up to 2 apart in both
// directions (a 3 x 3 box blur's window) has a term E11 > 0 = E00 = E01 =
// E10, all non-submodular, after random data terms.
EnergyModel dense_blur_energy(std::mt19937& rng, int w, int h) {
    EnergyModel model;
    model.n = w * h;
    for (int v = 0; v < model.n; ++v) model.unary.push_back({v, 0, double(int(rng() % 41) - 20)});
    for (int a = 0; a < model.n; ++a)
        for (int b = a + 1; b < model.n; ++b) {
            const int dx = std::abs(a % w - b % w), dy = std::abs(a / w - b / w);
            if (dx <= 2 && dy <= 2) model.pairwise.push_back({a, b, 0, 0, 0, double(1 + rng() % 12)});
        }
    return model;
}

}  // namespace

// Deblurring in miniature, probed with the front ends' settings: a 3 x 4 or
// 4 x 3 picture whose every pair of pixels within a 3 x 3 window (in both
// directions up to 2 apart) has a term E11 > 0 = E00 = E01 = E10, all
// non-submodular, with random data terms. Such graphs are where probing's
// holds run from trees holding no live node, are undone from the journal,
// start with flow pushed along the paths source copy -> mate(j) -> k ->
// sink copy, and where the confirming sweeps skip the probes whose reach
// is unchanged. Every fix and merge must agree with one global minimum at
// once, and after one pass every minimiser of the smaller graph must carry
// back to a global minimum.
TYPED_TEST(ProbeBruteForce, DenseNonSubmodularWithTheModuleSettings) {
    typedef TypeParam REAL;
    std::mt19937 rng(2468);
    int probed_more = 0;
    for (int round = 0; round < 300; ++round) {
        const int w = 3 + int(rng() % 2), h = 7 - w;
        const EnergyModel model = dense_blur_energy(rng, w, h);
        std::vector<V> minimisers;
        const long double best = model.minimum(&minimisers);
        const int passes = 1 + int(rng() % 3);
        SCOPED_TRACE(testing::Message() << "round " << round << " passes " << passes);
        QpboSolver<REAL> q(model.n, int(model.pairwise.size()));
        qpbo_test::load(q, model);
        QpboSolver<REAL> roof(q);
        roof.Solve();
        roof.FindWeakPersistencies();
        int open_before = 0;
        for (int v = 0; v < model.n; ++v) open_before += roof.ReadLabel(v) < 0;
        V mapping(static_cast<std::size_t>(model.n), -7);
        q.ProbeAll(mapping.data(),
                   qpbo_frontend::module_probe_options(qpbo_frontend::hard_capacity<REAL>(), passes));
        int open_after = 0;
        for (int m : mapping) open_after += m >= 2;
        ASSERT_LE(open_after, open_before);
        if (open_after < open_before) ++probed_more;
        const bool agrees = qpbo_test::agrees_with_one_of(mapping, minimisers);
        ASSERT_TRUE(agrees);
        if (passes == 1 && q.GetNodeNum() <= 11) {
            std::vector<V> small_min;
            qpbo_test::network_minimum(q, &small_min);
            for (const V& y : small_min) ASSERT_EQ(model.evaluate(qpbo_test::carry_back(mapping, y)), best);
        }
    }
    EXPECT_GT(probed_more, 20);  // probing labels what the solve left open, not only nothing
}

// The pass's shortcuts (holds from clean trees undone from the journal, flow
// pushed along short paths before a hold, probes skipped while nothing they
// reached changed) against the plain pass, which undoes every hold by
// max-flow and skips nothing: on dense non-submodular energies (as above,
// up to 5 x 5) and random ones, with the module's settings, both must give
// the same mapping. A skip that drops a probe whose outcome had changed, or
// a hold whose cut differs, shows up as a difference (float: validity
// only, checked by the tests above). The records of what a probe reached
// are kept in a table of layouts: the default memory, and memory for only
// a few records (which are then moved together, dropped once stale, and
// refused), each also with the variables spread over a large numbering,
// where most entries are too far from their owner for one slot.
TYPED_TEST(ProbeBruteForce, ShortcutsMapAsThePlainPass) {
    typedef TypeParam REAL;
    // float: the two passes' different flows round differently in its 24
    // bits; the other instances are exact on these energies.
    const bool exact = sizeof(REAL) != sizeof(float);
    // One pass of each: the plain pass (shortcuts off); the shortcuts with
    // the local holds (shortest paths from both ends, probe_holds 0); the
    // holds by the two trees (1) with near adoption (their own run), and
    // with the plain adoption throughout (adoption_rule 2); the local
    // holds' first phase, then the trees from its flow (2); the local holds
    // with the plain adoption in the other runs; the local holds with room
    // for records of 1 to 3 slots per variable (the block holds n + 64 to
    // 3 (n + 64) slots, a record 12 for its header and sums plus one or
    // three per entry); the local holds once more, each probe about to be
    // skipped running its holds anyway, which must decide as its record
    // says, every hold's record covering the arcs its flow went through,
    // and every record that the blocks take as untouched found so entry by
    // entry; the last two with records tested first against blocks of 2
    // and of 1 variables (so that they span many, or too many to be tested
    // so), the others against blocks of 256, which hold all of most of
    // these graphs. Where the arithmetic is exact the local holds never
    // hand their flow over to the trees.
    struct Pass {
        bool shortcuts;
        int adoption_rule, reach_slots, holds;
        bool verify;
        int block_shift;
    };
    const Pass passes[] = {{false, 0, 64, 0, false, 8}, {true, 0, 64, 0, false, 8},
                           {true, 0, 64, 1, false, 8},  {true, 2, 64, 1, false, 8},
                           {true, 0, 64, 2, false, 8},  {true, 2, 64, 0, false, 8},
                           {true, 0, 0, 0, false, 8},   {true, 0, 64, 0, true, 8},
                           {true, 0, 64, 0, false, 1},  {true, 0, 64, 0, true, 0}};
    constexpr int pass_count = int(sizeof(passes) / sizeof(passes[0]));
    std::mt19937 rng(1357);
    int found = 0, spread_rounds = 0;
    std::int64_t verified = 0;
    for (int round = 0; round < 1500; ++round) {
        EnergyModel model;
        int grid_w = 0;
        if (round % 2 == 0) {
            // Every fourth grid is 8 x 8 to 11 x 11: sweeps enough for
            // probes to be skipped while their neighbours change.
            const int side = round % 8 == 0 ? 8 : 3, more = round % 8 == 0 ? 4 : 3;
            const int w = side + int(rng() % unsigned(more)), h = side + int(rng() % unsigned(more));
            grid_w = w;
            model = dense_blur_energy(rng, w, h);
        } else {
            qpbo_test::RandomEnergyOptions o;
            o.n = 4 + int(rng() % 20);
            o.terms = 2 * o.n + int(rng() % unsigned(2 * o.n));
            o.nonsub_fraction = 0.6 + (rng() % 3) * 0.2;
            o.range = 2 + int(rng() % 10);
            model = qpbo_test::random_energy(rng, o);
        }
        // Spread numbering, with variables between that carry no term (the
        // solve labels them, probing never holds them): on random energies
        // variable v becomes 8193 v, so owners four or more places apart
        // are beyond a one-slot entry; on the large grids (w wide) variable
        // v becomes 16400 (v / w) + v % w, so that variables two rows apart
        // are.
        if (round % 10 == 5 || round % 16 == 8) {
            const int w = round % 2 ? 1 : grid_w;
            const int stride = round % 2 ? 8193 : 16400;
            const auto spread = [w, stride](int v) { return v / w * stride + v % w; };
            for (auto& u : model.unary) u.i = spread(u.i);
            for (auto& t : model.pairwise) {
                t.i = spread(t.i);
                t.j = spread(t.j);
            }
            model.n = spread(model.n - 1) + 1;
            ++spread_rounds;
        }
        SCOPED_TRACE(testing::Message() << "round " << round);
        V mappings[pass_count];
        for (int pass = 0; pass < pass_count; ++pass) {
            QpboSolver<REAL> q(model.n, 4 * int(model.pairwise.size()) + 16);
            qpbo_test::load(q, model);
            q.adoption_rule = passes[pass].adoption_rule;
            q.probe_holds = passes[pass].holds;
            q.probe_reach_slots = passes[pass].reach_slots > 0 ? passes[pass].reach_slots : 1 + round % 3;
            q.probe_verify_skips = passes[pass].verify;
            q.probe_block_shift = passes[pass].block_shift;
            q.probe_options = qpbo_frontend::module_probe_options(qpbo_frontend::hard_capacity<REAL>(), 1);
            mappings[pass].assign(static_cast<std::size_t>(model.n), -7);
            q.probe_pass(mappings[pass].data(), passes[pass].shortcuts);
            if (exact) {
                ASSERT_EQ(q.probe_skip_counts[3], 0) << "pass " << pass;
            }
            // Each phase of a local hold saturates every shortest path.
            if (!std::is_same<REAL, float>::value && passes[pass].holds == 0) {
                ASSERT_EQ(q.probe_hold_handovers, 0) << "pass " << pass;
            }
            ASSERT_EQ(q.probe_skip_counts[4], 0) << "pass " << pass;
            ASSERT_EQ(q.probe_skip_counts[5], 0) << "pass " << pass;
            verified += q.probe_skip_counts[0] * passes[pass].verify;
        }
        // On the large grids the floating edits, which size their capacities
        // by the flow through a node (probe_edits.cpp), can differ between
        // the two passes' flows: there only the integer instances must agree.
        const bool large = round % 8 == 0;
        if (exact && (!large || !std::is_floating_point<REAL>::value)) {
            for (int pass = 1; pass < pass_count; ++pass)
                ASSERT_EQ(mappings[0], mappings[pass]) << "pass " << pass;
        }
        for (int m : mappings[1]) found += m < 2;
    }
    EXPECT_GT(found, 400);
    EXPECT_EQ(spread_rounds, 244);
    EXPECT_GT(verified, 1000);
}

namespace {

// Binary deblurring in miniature, as the bench's deblur family: a random
// w x h picture of strokes blurred by a k x k box (clipped at the border),
// observed with Gaussian noise of `noise` pixels, and the squared difference
// of the observation and the blurred labelling (in units of 1 / (4 k^2)):
// each variable gets the sum over the windows that hold it of 4 - 2 z, each
// pair seen by c common windows E11 = 8 c > 0 = E00 = E01 = E10. A share
// `submodular` of the pairs gets E01 = E10 = 4 c instead, so that
// implications turn edges over.
EnergyModel deblur_energy(std::mt19937& rng, int w, int h, int k, double noise, double submodular) {
    const int half = k / 2;
    std::vector<int> picture(std::size_t(w * h), 0);
    for (int strokes = w * h / 12 + 1; strokes > 0; --strokes) {
        const int x = int(rng() % unsigned(w)), y = int(rng() % unsigned(h)), across = int(rng() % 2);
        for (int s = 0; s < 4; ++s) {
            const int X = x + (across ? s : 0), Y = y + (across ? 0 : s);
            if (X < w && Y < h) picture[std::size_t(Y * w + X)] = 1;
        }
    }
    std::normal_distribution<double> gauss(0.0, noise * k * k);
    std::vector<double> z(std::size_t(w * h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int sum = 0;
            for (int dy = -half; dy <= half; ++dy)
                for (int dx = -half; dx <= half; ++dx) {
                    const int X = x + dx, Y = y + dy;
                    if (X >= 0 && X < w && Y >= 0 && Y < h) sum += picture[std::size_t(Y * w + X)];
                }
            z[std::size_t(y * w + x)] = std::round(4 * (sum + gauss(rng)));
        }
    EnergyModel model;
    model.n = w * h;
    std::vector<double> t(std::size_t(w * h), 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int dy = -half; dy <= half; ++dy)
                for (int dx = -half; dx <= half; ++dx) {
                    const int X = x + dx, Y = y + dy;
                    if (X >= 0 && X < w && Y >= 0 && Y < h)
                        t[std::size_t(Y * w + X)] += 4 - 2 * z[std::size_t(y * w + x)];
                }
    for (int v = 0; v < model.n; ++v) model.unary.push_back({v, 0, t[std::size_t(v)]});
    const auto common = [half](int a, int b, int size) {
        const int lo = std::max(std::max(a, b) - half, 0), hi = std::min(std::min(a, b) + half, size - 1);
        return std::max(0, hi - lo + 1);
    };
    for (int a = 0; a < model.n; ++a)
        for (int b = a + 1; b < model.n; ++b) {
            const int c = common(a % w, b % w, w) * common(a / w, b / w, h);
            if (c == 0) continue;
            if (double(rng() % 1000) < 1000 * submodular)
                model.pairwise.push_back({a, b, 0, 4.0 * c, 4.0 * c, 0});
            else model.pairwise.push_back({a, b, 0, 0, 0, 8.0 * c});
        }
    return model;
}

}  // namespace

// A probe's record outlives raises of capacity: its own implications, and
// its neighbours' wherever they leave its two cuts alone; it is refused when
// the residual capacity into one of its cuts has risen, and dropped by any
// other edit and by flow moved through what it reached. For a table of
// graph families (windows of deblurring with and without submodular terms,
// random grids), one pass with the records outliving raises, one where
// every raise counts as a modification (as a record of what was read would
// have it), and the plain pass, which skips nothing: the three must map
// alike for the exact instances (float: validity only, as above), and on the
// smaller graphs every fix and merge must agree with one global minimum.
// The first runs once more with every probe about to be skipped running its
// holds anyway: for the integer types they must decide as its record says,
// every record the blocks of variables take as untouched must be so entry
// by entry, and both runs must map alike. Those two test their records
// first against blocks of 1 to 4 variables, so that a record spans several;
// the pass where every raise counts, against blocks of 256 (one for most of
// these graphs).
// Over the table the records must outlive their owners' changes, be refused
// by their cut sums, and spare probes the other way cannot.
TYPED_TEST(ProbeBruteForce, RecordsOutliveRaisesAndMapAsThePlainPass) {
    typedef TypeParam REAL;
    const bool exact = !std::is_floating_point<REAL>::value;
    struct Family {
        int side, more, blur;
        double noise, submodular;
        bool random_grid, brute_force;
    };
    const Family families[] = {
        {4, 1, 3, 0.2, 0.0, false, true},  {4, 1, 3, 0.3, 0.3, false, true},
        {8, 3, 3, 0.2, 0.0, false, false}, {8, 3, 3, 0.3, 0.2, false, false},
        {7, 2, 5, 0.2, 0.1, false, false}, {12, 5, 0, 0, 0.0, true, false},
    };
    std::mt19937 rng(97531);
    std::int64_t outlived = 0, refused_sums = 0, skips[2] = {0, 0}, verified = 0;
    for (int round = 0; round < 120; ++round) {
        const Family& f = families[round % int(sizeof(families) / sizeof(families[0]))];
        const int w = f.side + int(rng() % unsigned(f.more)), h = f.side + int(rng() % unsigned(f.more));
        EnergyModel model;
        if (f.random_grid) {
            qpbo_test::RandomEnergyOptions o;
            o.n = w * h;
            o.terms = 3 * o.n;
            o.nonsub_fraction = 0.5;
            o.range = 3 + int(rng() % 10);
            model = qpbo_test::random_energy(rng, o);
        } else {
            model = deblur_energy(rng, w, h, f.blur, f.noise, f.submodular);
        }
        SCOPED_TRACE(testing::Message()
                     << "round " << round << " family " << round % 6 << " " << w << " x " << h);
        V mappings[4];
        for (int pass = 0; pass < 4; ++pass) {
            QpboSolver<REAL> q(model.n, 4 * int(model.pairwise.size()) + 16);
            qpbo_test::load(q, model);
            q.probe_records_outlive_raises = pass == 1 || pass == 3;
            q.probe_verify_skips = pass == 3;
            if (pass == 1 || pass == 3) q.probe_block_shift = round % 3;
            q.probe_options = qpbo_frontend::module_probe_options(qpbo_frontend::hard_capacity<REAL>(), 1);
            mappings[pass].assign(static_cast<std::size_t>(model.n), -7);
            q.probe_pass(mappings[pass].data(), pass > 0);
            if (pass == 1 || pass == 2) skips[pass - 1] += q.probe_skip_counts[0];
            if (pass == 3) {
                // The holds run anyway decide as the records say, and leave
                // the pass as it was.
                if (exact) {
                    ASSERT_EQ(q.probe_skip_counts[3], 0);
                }
                ASSERT_EQ(q.probe_skip_counts[4], 0);
                ASSERT_EQ(q.probe_skip_counts[5], 0);
                ASSERT_EQ(mappings[3], mappings[1]);
                verified += q.probe_skip_counts[0];
            } else if (pass == 0) {
                ASSERT_EQ(q.probe_skip_counts[0], 0);
            } else if (pass == 2) {
                ASSERT_EQ(q.probe_skip_counts[1], 0);
            } else {
                outlived += q.probe_skip_counts[1];
                refused_sums += q.probe_skip_counts[2];
            }
        }
        // double is exact on the small pictures; on the larger ones its
        // edits, sized by the flow through a node, may differ between the
        // passes' flows (as in the table above).
        if (exact || (f.brute_force && sizeof(REAL) == sizeof(double))) {
            ASSERT_EQ(mappings[0], mappings[1]);
            ASSERT_EQ(mappings[0], mappings[2]);
        }
        // Every type, float included (with a hard capacity of 2^20 its plain
        // pass labelled against every minimum here).
        if (f.brute_force) {
            std::vector<V> minimisers;
            model.minimum(&minimisers);
            for (int pass = 0; pass < 3; ++pass) {
                const bool agrees = qpbo_test::agrees_with_one_of(mappings[pass], minimisers);
                ASSERT_TRUE(agrees) << "pass " << pass;
            }
        }
    }
    EXPECT_GT(outlived, 100);
    EXPECT_GT(refused_sums, 10);
    EXPECT_GT(verified, 1000);
    EXPECT_GT(skips[0], skips[1] + skips[1] / 10);
}

namespace {

// What a caller may do between its solve with the weak persistencies and
// probing. `skips` marks the steps after which the pass may start from the
// labels and flow as they are.
enum class Between {
    nothing,
    solve_and_weak_again,
    solve_alone,
    weak_twice,
    weak_by_seed,
    add_unary,
    add_pairwise,
    add_to_edge,
    create_nodes,
    join_parallel_edges,
    improve_labels,
    improve_none,
    clear_and_join,
    no_solve_before
};
struct BetweenCase {
    Between step;
    bool skips;
};
constexpr BetweenCase between_cases[] = {
    {Between::nothing, true},         {Between::solve_and_weak_again, true},
    {Between::solve_alone, false},    {Between::weak_twice, false},
    {Between::weak_by_seed, false},   {Between::add_unary, false},
    {Between::add_pairwise, false},   {Between::add_to_edge, false},
    {Between::create_nodes, false},   {Between::join_parallel_edges, false},
    {Between::improve_labels, false}, {Between::improve_none, false},
    {Between::clear_and_join, false}, {Between::no_solve_before, false}};

// Loads `model` into q, solves and finds the weak persistencies (unless the
// step says not to), then takes the step, on q and on `model` alike: the
// terms it adds are drawn from `seed`, so that two solvers take the same.
template <typename REAL>
void solve_then_step(qpbo::SolverInternals<REAL>& q, EnergyModel& model, Between step, unsigned seed) {
    qpbo_test::load(q, model);
    if (step == Between::no_solve_before) return;
    q.Solve();
    q.FindWeakPersistencies();
    std::mt19937 rng(seed);
    const int u = int(rng() % unsigned(model.n)), v = (u + 1 + int(rng() % unsigned(model.n - 1))) % model.n;
    const double c = double(1 + rng() % 9);
    const qpbo_test::Pairwise& first = model.pairwise.front();
    switch (step) {
        case Between::solve_and_weak_again:
            q.Solve();
            q.FindWeakPersistencies();
            break;
        case Between::solve_alone:
            q.Solve();
            break;
        case Between::weak_twice:
            q.FindWeakPersistencies();
            break;
        case Between::weak_by_seed:  // from a solve's labels, as its own weak persistencies after it
            q.Solve();
            q.FindWeakPersistenciesBySeed();
            break;
        case Between::add_unary:
            q.AddUnary(u, 0, REAL(-c));
            model.unary.push_back({u, 0, -c});
            break;
        case Between::add_pairwise:
            q.AddPairwise(u, v, 0, 0, 0, REAL(c));
            model.pairwise.push_back({u, v, 0, 0, 0, c});
            break;
        case Between::add_to_edge:
            q.AddPairwiseToEdge(0, first.i, first.j, REAL(c), 0, 0, 0);
            model.pairwise.push_back({first.i, first.j, c, 0, 0, 0});
            break;
        case Between::create_nodes:
            q.CreateNodes(1);
            ++model.n;
            break;
        case Between::join_parallel_edges:
            q.JoinParallelEdges();
            break;
        case Between::improve_labels: {
            V order(static_cast<std::size_t>(model.n));
            for (int k = 0; k < model.n; ++k) order[std::size_t(k)] = k;
            q.ImproveLabels(model.n, order.data(), nullptr);
            break;
        }
        case Between::improve_none:  // no hold: the open variables take their seeds as labels
            for (int k = 0; k < model.n; ++k) q.SeedLabel(k, int(rng() % 2));
            q.ImproveLabels(0, nullptr, nullptr);
            break;
        case Between::clear_and_join:
            q.Clear();
            qpbo_test::load(q, model);
            q.JoinParallelEdges();
            break;
        default:
            break;
    }
}

}  // namespace

// The max-flow runs of the watched solver when the first probe of its first
// pass reaches the progress callback (-1 before).
template <typename REAL>
struct FirstProbe {
    static const qpbo::SolverInternals<REAL>* solver;
    static int runs;
    static void watch(const qpbo::SolverInternals<REAL>& q) {
        solver = &q;
        runs = -1;
    }
    static bool note(int) {
        if (runs < 0) runs = solver->maxflow_runs;
        return false;
    }
};
template <typename REAL>
const qpbo::SolverInternals<REAL>* FirstProbe<REAL>::solver = nullptr;
template <typename REAL>
int FirstProbe<REAL>::runs = -1;

template <typename REAL>
class ProbeStart : public ::testing::Test {};
TYPED_TEST_SUITE(ProbeStart, qpbo_test::RealTypes);

// A probing pass starts from the labels of a solve with the weak
// persistencies and from a maximum flow; right after the caller's own it
// takes them as they are instead of solving again. For each step a caller
// may take in between, on random and dense non-submodular energies: the
// pass must map exactly as one made to solve (the same steps, its label
// state reset before probing), whose max-flow runs are one more (the
// solve's) exactly when the step leaves the labels as they were and none
// more otherwise; and every fix and merge must agree with one global
// minimum of the energy after the step (but after the weak persistencies
// by seed, which change the stored network).
TYPED_TEST(ProbeStart, SolvesOnlyWhenTheLabelsAreNotTheCallers) {
    typedef TypeParam REAL;
    std::mt19937 rng(8642);
    int skipped = 0;
    for (int round = 0; round < 80; ++round) {
        EnergyModel base;
        if (round % 2 == 0) {
            base = dense_blur_energy(rng, 3, 3 + int(rng() % 2));
        } else {
            qpbo_test::RandomEnergyOptions o;
            o.n = 4 + int(rng() % 8);
            o.terms = 2 * o.n + int(rng() % unsigned(o.n));
            o.nonsub_fraction = 0.6 + (rng() % 3) * 0.2;
            o.range = 2 + int(rng() % 10);
            o.repeat_pairs = 0.15;
            base = qpbo_test::random_energy(rng, o);
        }
        if (base.pairwise.empty()) continue;
        const unsigned seed = unsigned(rng());
        const int passes = 1 + round % 2;
        for (const BetweenCase& c : between_cases) {
            SCOPED_TRACE(testing::Message() << "round " << round << " step " << int(c.step));
            EnergyModel model = base, same = base;
            QpboSolver<REAL> q(base.n, 2 * int(base.pairwise.size()) + 4);
            QpboSolver<REAL> forced(base.n, 2 * int(base.pairwise.size()) + 4);
            solve_then_step(q, model, c.step, seed);
            solve_then_step(forced, same, c.step, seed);
            const bool may_skip = c.skips && q.stage == 1;
            forced.label_state = QpboSolver<REAL>::LABELS_OTHER;
            auto options = qpbo_frontend::module_probe_options(qpbo_frontend::hard_capacity<REAL>(), passes);
            options.progress_callback = &FirstProbe<REAL>::note;
            V mapping(static_cast<std::size_t>(model.n), -7), expected(mapping);
            const int runs = q.maxflow_runs, forced_runs = forced.maxflow_runs;
            FirstProbe<REAL>::watch(q);
            q.ProbeAll(mapping.data(), options);
            const int first = FirstProbe<REAL>::runs;
            FirstProbe<REAL>::watch(forced);
            forced.ProbeAll(expected.data(), options);
            const int forced_first = FirstProbe<REAL>::runs;
            ASSERT_EQ(mapping, expected);
            // The runs are counted up to the first probe of the first pass
            // (the contraction starts the count again); a pass that fixes
            // everything at its start probes nothing.
            if (passes == 1 && first >= 0) {
                ASSERT_GE(forced_first, 0);
                ASSERT_EQ((forced_first - forced_runs) - (first - runs), may_skip ? 1 : 0);
                skipped += may_skip;
            }
            if (c.step == Between::weak_by_seed) continue;  // it changes the stored network by design
            std::vector<V> minimisers;
            model.minimum(&minimisers);
            const bool agrees = qpbo_test::agrees_with_one_of(mapping, minimisers);
            ASSERT_TRUE(agrees);
        }
    }
    EXPECT_GT(skipped, 30);
}

template <typename REAL>
class ProbeHoldJournal : public ::testing::Test {};
TYPED_TEST_SUITE(ProbeHoldJournal, qpbo_test::RealTypes);

// A hold as probing runs it with the journal on: on random paired graphs
// after a solve, each open or labelled variable in turn is held at 0 or 1
// by a reusing run that saves what its augmentations write. The cut of that
// run must be the cut of a fresh max-flow of the held graph (every node's
// segment: the source tree is what the source reaches and the sink tree
// what reaches the sink, for any maximum flow), and restoring the journal
// must give back every capacity of both copies bit for bit, so that a
// capacity written by the augmentation and not saved shows up here.
TYPED_TEST(ProbeHoldJournal, RestoresEveryCapacityAndCutsAsAFreshRun) {
    typedef TypeParam REAL;
    typedef typename QpboSolver<REAL>::Node Node;
    typedef typename QpboSolver<REAL>::Arc Arc;
    std::mt19937 rng(777);
    int holds = 0, pushed = 0;
    for (int round = 0; round < 160; ++round) {
        EnergyModel model;
        if (round % 4 != 3) {
            qpbo_test::RandomEnergyOptions o;
            o.n = 3 + int(rng() % 14);
            o.terms = o.n + int(rng() % unsigned(3 * o.n));
            o.nonsub_fraction = 0.3 + (rng() % 3) * 0.3;
            o.range = 1 + int(rng() % 20);
            o.unary = rng() % 3 != 0;
            model = qpbo_test::random_energy(rng, o);
        } else {
            // A hub joined to every other variable (more neighbours than a
            // freed orphan's scan keeps, search_trees.h), over a sparse
            // random rest: mostly non-submodular.
            model.n = 140 + int(rng() % 60);
            for (int v = 0; v < model.n; ++v)
                if (rng() % 8 == 0) model.unary.push_back({v, 0, double(int(rng() % 21) - 10)});
            for (int v = 1; v < model.n; ++v) {
                const double w = double(1 + rng() % 9);
                if (rng() % 4 == 0) model.pairwise.push_back({0, v, 0, w, w, 0});
                else model.pairwise.push_back({0, v, 0, 0, 0, w});
                const int u = 1 + int(rng() % unsigned(model.n - 1));
                if (u != v) model.pairwise.push_back({u, v, 0, 0, 0, double(1 + rng() % 5)});
            }
        }
        QpboSolver<REAL> q(model.n, int(model.pairwise.size()));
        // The holds of probing adopt near the old depth unless the rule is 2.
        if (round % 3 == 2) q.adoption_rule = 2;
        qpbo_test::load(q, model);
        q.all_submodular = false;
        q.Solve();
        if (q.stage != 1) continue;
        const int nodes = 2 * q.node_num;
        auto node = [&](int k) -> Node* {
            return k < q.node_num ? &q.nodes[0][k] : &q.nodes[1][k - q.node_num];
        };
        const int arcs = int(q.arc_end[0] - q.arcs[0]);
        auto capacities = [&] {
            std::vector<REAL> c;
            for (int k = 0; k < nodes; ++k) c.push_back(node(k)->tr_cap);
            for (int a = 0; a < 2 * arcs; ++a) {
                const Arc* r = a < arcs ? &q.arcs[0][a] : &q.arcs[1][a - arcs];
                c.push_back(r->sister ? r->r_cap : REAL(0));
            }
            return c;
        };
        for (int t = 0; t < 4; ++t) {
            SCOPED_TRACE(testing::Message() << "round " << round << " hold " << t);
            const std::vector<REAL> before = capacities();
            Node* i = &q.nodes[0][rng() % unsigned(q.node_num)];
            Node* m = q.GetMate0(i);
            const int x = int(rng() % 2);
            const REAL b0 = q.flow_bound(i), b1 = q.flow_bound(m);
            const REAL c = qpbo::hold_capacity<REAL>(b0 > b1 ? b0 : b1);
            QpboSolver<REAL> fresh(q);
            fresh.AddUnary(&fresh.nodes[0][i - q.nodes[0]], 0, x == 0 ? c : -c);
            fresh.run_maxflow(false, false);

            qpbo::FlowJournal<REAL> journal(nullptr);
            journal.save(&i->tr_cap);
            journal.save(&m->tr_cap);
            q.mark_node(i);
            q.mark_node(m);
            q.AddUnary(i, 0, x == 0 ? c : -c);
            q.flow_journal = &journal;
            q.run_maxflow(true, true);
            q.flow_journal = nullptr;
            q.check_consistency(nullptr);
            // Every tree node's parent is a node of its tree: a freed
            // orphan's children were orphaned in turn, none left behind.
            for (int k = 0; k < nodes; ++k) {
                const Node* u = node(k);
                if (!u->parent || u->parent == qpbo::PARENT_TERMINAL) continue;
                ASSERT_NE(u->parent, qpbo::PARENT_ORPHAN) << k;
                const Node* p = q.head_of(q.arc_at(u->parent));
                ASSERT_TRUE(p->parent && p->is_sink == u->is_sink) << k;
            }
            ASSERT_EQ(q.what_segment(i, 0), x);
            for (int k = 0; k < nodes; ++k) {
                Node* u = node(k);
                Node* f = k < q.node_num ? &fresh.nodes[0][k] : &fresh.nodes[1][k - q.node_num];
                ASSERT_EQ(bool(u->parent), bool(f->parent)) << k;
                if (u->parent) {
                    ASSERT_EQ(u->is_sink, f->is_sink) << k;
                }
            }
            if (journal.size() > 2) ++pushed;
            journal.restore();
            ASSERT_EQ(journal.size(), 0u);
            ASSERT_TRUE(capacities() == before);
            ++holds;
            // Back to a maximum flow of the graph without the hold, for the
            // next one: the restored capacities with trees built afresh.
            q.run_maxflow(false, false);
            q.changed_nodes->Rewind();
        }
    }
    EXPECT_GT(holds, 280);
    EXPECT_GT(pushed, holds / 4);  // most holds push flow: the journal is exercised
}

TEST(ProbeOptions, Defaults) {
    QpboSolver<double>::ProbeOptions d;
    EXPECT_EQ(d.implication_mode, 2);
    EXPECT_EQ(d.weak_after_pass, 0);
    EXPECT_EQ(d.hard_capacity, 100000.0);
    EXPECT_EQ(d.visit_order, nullptr);
    EXPECT_EQ(d.shuffle_seed, 0u);
    EXPECT_EQ(d.spread_steps, 3);
    EXPECT_EQ(d.max_passes, 100);
    EXPECT_EQ(d.progress_callback, nullptr);
    QpboSolver<int>::ProbeOptions i;
    EXPECT_EQ(i.hard_capacity, 100000);
}

TEST(ProbePass, TwoCoupledVariables) {
    struct Case {
        const char* what;
        int e00, e01, e10, e11;
        V mapping;
    };
    // Roof duality leaves both open; weak persistencies, which the pass
    // applies before it probes, then fix both to one of the two minima
    // (the probes would have merged them: parity 0 for a charge on unequal
    // labels, 1 for a charge on equal ones).
    const Case cases[] = {
        {"unequal charged", 0, 5, 5, 0, {0, 0}},
        {"equal charged", 5, 0, 0, 5, {0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QpboSolver<int> q(2, 1);
        q.CreateNodes(2);
        q.AddPairwise(0, 1, c.e00, c.e01, c.e10, c.e11);
        QpboSolver<int> roof(q);
        roof.all_submodular = false;
        roof.Solve();
        EXPECT_EQ(roof.ReadLabel(0), -1);
        EXPECT_EQ(roof.ReadLabel(1), -1);
        V mapping(2, -1);
        QpboSolver<int>::ProbeOptions o;
        o.max_passes = 1;
        q.ProbeAll(mapping.data(), o);
        EXPECT_EQ(mapping, c.mapping);
        EXPECT_EQ(q.GetNodeNum(), 1);
    }
}

TEST(ProbePass, EverythingFixed) {
    // A submodular energy: the first solve labels everything.
    QpboSolver<int> q(4, 4);
    q.CreateNodes(4);
    q.AddUnary(0, 0, 3);
    q.AddUnary(1, 4, 0);
    q.AddPairwise(1, 2, 0, 2, 2, 0);
    q.AddPairwise(2, 3, 0, 1, 3, 0);
    V mapping(4, -1);
    q.ProbeAll(mapping.data(), QpboSolver<int>::ProbeOptions());
    EXPECT_EQ(mapping, V({0, 1, 1, 1}));
    EXPECT_EQ(q.GetNodeNum(), 1);
    EXPECT_EQ(q.nodes[0][0].first, qpbo::REF_NULL);
}

TEST(ProbeAll, ProgressCallbackStops) {
    // A frustrated cycle with nothing to derive.
    const int n = 5;
    for (bool stop : {true, false}) {
        QpboSolver<int> q(n, n);
        q.CreateNodes(n);
        for (int k = 0; k < n; ++k) q.AddPairwise(k, (k + 1) % n, 3, 0, 0, 3);
        QpboSolver<int>::ProbeOptions o;
        o.progress_callback = stop ? qpbo_test::count_progress_and_stop : qpbo_test::count_progress;
        o.weak_after_pass = 1;
        o.spread_steps = -1;
        qpbo_test::progress_calls = 0;
        V mapping(n, -1);
        q.ProbeAll(mapping.data(), o);
        EXPECT_EQ(q.probe_stopped, stop);
        if (stop) {
            EXPECT_EQ(qpbo_test::progress_calls, 1);  // exactly one variable probed, no second pass
        } else {
            EXPECT_GE(qpbo_test::progress_calls, n);
        }
        for (int m : mapping) EXPECT_GE(m, 0);
    }
}

TEST(ProbeAll, VisitOrderAndSeedGiveValidMappings) {
    std::mt19937 rng(5);
    for (int round = 0; round < 100; ++round) {
        qpbo_test::RandomEnergyOptions ro;
        ro.n = 6;
        ro.terms = 12;
        ro.nonsub_fraction = 0.5;
        const EnergyModel model = qpbo_test::random_energy(rng, ro);
        V order(6);
        for (int k = 0; k < 6; ++k) order[std::size_t(k)] = k;
        std::shuffle(order.begin(), order.end(), rng);
        QpboSolver<int> q(6, 12);
        qpbo_test::load(q, model);
        QpboSolver<int>::ProbeOptions o;
        o.visit_order = order.data();
        o.weak_after_pass = 1;
        o.max_passes = 3;
        V mapping(6, -1);
        q.ProbeAll(mapping.data(), o);
        EXPECT_EQ(q.probe_options.visit_order, order.data());
        std::vector<V> mins;
        model.minimum(&mins);
        const bool agrees = qpbo_test::agrees_with_one_of(mapping, mins);
        EXPECT_TRUE(agrees) << round;
    }
}

TEST(ProbeAll, ModeTwoGrowsEdgeStorageAfterRunningOut) {
    // Energies whose 16 edge slots are all in use: when a pass wants an
    // implication edge, mode 1 gives up and mode 2 grows the storage by half
    // (plus one) before another pass.
    std::mt19937 rng(77);
    int grown = 0;
    for (int round = 0; round < 400 && grown < 3; ++round) {
        qpbo_test::RandomEnergyOptions ro;
        ro.n = 12;
        ro.terms = 16;
        ro.nonsub_fraction = 0.8;
        ro.unary = round % 2 == 0;
        ro.repeat_pairs = 0;
        const EnergyModel model = qpbo_test::random_energy(rng, ro);
        QpboSolver<int> q1(12, 16), q2(12, 16);
        qpbo_test::load(q1, model);
        qpbo_test::load(q2, model);
        ASSERT_EQ(q1.GetEdgeCapacity(), 16);
        ASSERT_FALSE(q1.has_free_slot());
        QpboSolver<int>::ProbeOptions o;
        o.max_passes = 2;
        o.implication_mode = 1;
        V m1(12), m2(12);
        q1.ProbeAll(m1.data(), o);
        EXPECT_EQ(q1.GetEdgeCapacity(), 16);
        o.implication_mode = 2;
        q2.ProbeAll(m2.data(), o);
        if (q2.GetEdgeCapacity() != 16) {
            EXPECT_EQ(q2.GetEdgeCapacity(), 16 + 8 + 1);
            ++grown;
        }
        std::vector<V> mins;
        model.minimum(&mins);
        const bool agrees = qpbo_test::agrees_with_one_of(m2, mins);
        EXPECT_TRUE(agrees);
    }
    EXPECT_GT(grown, 0);
}

// An implication written with any positive capacity H only adds H times the
// excluded combination, which some minimum avoids: the minima of the new
// energy are those minima of the old one that obey it. Probing therefore stays
// correct whatever hard_capacity is, small values included (they only make
// implications weaker in later probes); the gateway relies on this to give
// doubles a capacity that leaves integer-valued energies exact.
TEST(ProbeHardCapacity, AnyPositiveValueKeepsAGlobalMinimum) {
    std::mt19937 rng(77);
    int fixed = 0;
    for (int round = 0; round < 600; ++round) {
        qpbo_test::RandomEnergyOptions o;
        o.n = 3 + int(rng() % 9);
        o.terms = int(rng() % unsigned(2 * o.n + 4));
        o.nonsub_fraction = (rng() % 4) * 0.2;
        o.range = 1 + int(rng() % 10);
        const EnergyModel model = qpbo_test::random_energy(rng, o);
        std::vector<V> minimisers;
        model.minimum(&minimisers);
        for (const int hard : {1, 3, 7}) {
            SCOPED_TRACE(testing::Message() << "round " << round << " hard " << hard);
            QpboSolver<std::int32_t> q(model.n, int(model.pairwise.size()));
            qpbo_test::load(q, model);
            QpboSolver<std::int32_t>::ProbeOptions opt;
            opt.hard_capacity = hard;
            opt.max_passes = 1 + int(rng() % 3);
            opt.spread_steps = int(rng() % 3);
            opt.weak_after_pass = int(rng() % 2);
            V mapping(static_cast<std::size_t>(model.n));
            q.ProbeAll(mapping.data(), opt);
            for (int m : mapping) fixed += m < 2;
            const bool agrees = qpbo_test::agrees_with_one_of(mapping, minimisers);
            ASSERT_TRUE(agrees);
        }
    }
    EXPECT_GT(fixed, 600);
}

template <typename REAL>
class ProbeLargeScale : public ::testing::Test {};
typedef ::testing::Types<float, double> Floating;
TYPED_TEST_SUITE(ProbeLargeScale, Floating);

namespace {

// Three variables whose pairs all prefer to differ, the first also preferring
// 1: nothing is labelled by the solve, and each probe's hold has to carry the
// whole triangle.
EnergyModel pulled_triangle() {
    EnergyModel m;
    m.n = 3;
    m.unary.push_back({0, 1, 0});
    for (const auto& ij : {std::make_pair(0, 1), std::make_pair(1, 2), std::make_pair(0, 2)})
        m.pairwise.push_back({ij.first, ij.second, 2, 0, 0, 2});
    return m;
}

}  // namespace

// Floating-point energies far beyond the exact integers of REAL: a hold one
// unit above the flow bound is the bound itself once rounded, the cut may
// then leave the probed variable open, and probing used to end with its
// overflow message on valid energies. Scaled by powers of two, the energies
// keep their arithmetic exact (only the hold's rounding depends on the
// scale), so the mapping can be checked against brute force of the unscaled
// energy; decimal scales (as a caller would write them) are run on the
// triangle as well.
TYPED_TEST(ProbeLargeScale, HoldsWinAtEveryScale) {
    typedef TypeParam REAL;
    const bool is_float = sizeof(REAL) == sizeof(float);
    const std::vector<int> exponents =
        is_float ? std::vector<int>{0, 20, 30, 60, 100} : std::vector<int>{0, 50, 60, 130, 250, 900};
    const std::vector<double> decimal =
        is_float ? std::vector<double>{1e7, 1e16, 1e30} : std::vector<double>{1e16, 1e40, 1e80, 1e300};
    struct Run {
        EnergyModel model;  // unscaled: brute force on it
        double scale;
        std::string what;
    };
    std::vector<Run> runs;
    for (int e : exponents)
        runs.push_back({pulled_triangle(), std::ldexp(1.0, e), "triangle 2^" + std::to_string(e)});
    for (double d : decimal)
        runs.push_back({pulled_triangle(), d, "triangle " + std::to_string(std::log10(d))});
    std::mt19937 rng(4242);
    for (int round = 0; round < 150; ++round) {
        qpbo_test::RandomEnergyOptions o;
        o.n = 2 + int(rng() % 9);
        o.terms = o.n + int(rng() % unsigned(2 * o.n));
        o.nonsub_fraction = 0.5 + (rng() % 2) * 0.3;
        o.unary = rng() % 2 != 0;
        const int e = exponents[rng() % exponents.size()];
        runs.push_back({qpbo_test::random_energy(rng, o), std::ldexp(1.0, e),
                        "random " + std::to_string(round) + " at 2^" + std::to_string(e)});
    }
    for (const Run& r : runs) {
        SCOPED_TRACE(r.what);
        std::vector<V> minimisers;
        r.model.minimum(&minimisers);
        const EnergyModel big = qpbo_test::scaled(r.model, r.scale);
        QpboSolver<REAL> q(big.n, int(big.pairwise.size()));
        qpbo_test::load(q, big);
        typename QpboSolver<REAL>::ProbeOptions opt;
        opt.max_passes = 1 + int(rng() % 3);
        opt.hard_capacity = REAL(r.scale);
        V mapping(static_cast<std::size_t>(big.n), -7);
        ASSERT_EQ(qpbo_test::fatal_message([&] { q.ProbeAll(mapping.data(), opt); }), "<returned>");
        const bool agrees = qpbo_test::agrees_with_one_of(mapping, minimisers);
        ASSERT_TRUE(agrees);
    }
}

namespace {

int probed_before_stop = 0;
bool stop_after_many(int) { return ++probed_before_stop >= 20000; }

}  // namespace

// Implications far below the flows: 12 variables, one pairwise term and eight
// triple terms with entries from 2^40 to 2^53, reduced as the module reduces
// them (the terms below), probed as the module probes (hard capacity 2^20).
// Each sweep wrote an implication onto the edge between the same two
// variables, first one way, then turned the other; the flows drained it each
// time and the pass swept about 7 * 10^4 times (14 s). With the implication
// at least what can flow through its head, the pass settles in a few sweeps.
TEST(ProbeAll, ImplicationsFarBelowTheFlowsSettle) {
    const double big = 0x1p53, near_big = 0x1.0000000000002p+53;
    const double pair_ij[4] = {-big, 0, -near_big, 0};
    const double pair_jk[4] = {0x1.0000000004p+40, 0, -big, 0};
    const double extra_unary[2] = {0x1.ffefffffffffbp+52, big};
    const double extra_pair[4] = {0, 0, 0x1.0000000005p+40, 0};
    const int triples[8][3] = {{1, 5, 4}, {3, 10, 1}, {9, 10, 11}, {9, 8, 2},
                               {6, 9, 5}, {2, 10, 5}, {10, 9, 4},  {4, 5, 10}};
    QpboSolver<double> q(20, 49);
    q.CreateNodes(12);
    q.AddPairwise(1, 5, 4, -5, -3, -9);
    for (const auto& t : triples) {
        const int v[3] = {t[0] - 1, t[1] - 1, t[2] - 1};
        q.AddPairwise(v[0], v[1], pair_ij[0], pair_ij[1], pair_ij[2], pair_ij[3]);
        q.AddPairwise(v[0], v[2], 0, 0, 0, 0);
        q.AddPairwise(v[1], v[2], pair_jk[0], pair_jk[1], pair_jk[2], pair_jk[3]);
        const int w = q.CreateNodes(1);
        q.AddUnary(w, extra_unary[0], extra_unary[1]);
        for (int k : v) q.AddPairwise(k, w, extra_pair[0], extra_pair[1], extra_pair[2], extra_pair[3]);
    }
    q.JoinParallelEdges();
    q.Solve();
    q.FindWeakPersistencies();
    QpboSolver<double>::ProbeOptions o;
    o.weak_after_pass = 1;
    o.hard_capacity = 0x1p20;
    o.spread_steps = 1;
    o.max_passes = 10;
    o.progress_callback = stop_after_many;
    probed_before_stop = 0;
    V mapping(static_cast<std::size_t>(q.GetNodeNum()), -1);
    q.ProbeAll(mapping.data(), o);
    EXPECT_FALSE(q.probe_stopped) << "still probing after " << probed_before_stop << " probes";
    EXPECT_LT(probed_before_stop, 1000);
}
