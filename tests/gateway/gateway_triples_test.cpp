// The triple-term reduction on its own: the terms it produces for the cases
// worth naming, and exactness on random terms for all eight labellings (the
// added terms, minimised over the extra variable, give the term back; without
// an extra variable, the term less E000).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "frontend/probe_settings.h"
#include "frontend/triple_reduction.h"
#include "gateway/gateway.h"
#include "support/gateway_problem.h"
#include "support/probe_energy.h"
#include "support/progress_count.h"

namespace {

using qpbo_frontend::reduce_triple;
using qpbo_frontend::TripleReduction;

template <typename REAL>
class TripleReductionTest : public ::testing::Test {};
typedef ::testing::Types<std::int32_t, std::int64_t, double> Reals;
TYPED_TEST_SUITE(TripleReductionTest, Reals);

template <typename REAL>
REAL pair_value(const REAL* P, int x, int y) {
    return P[2 * x + y];
}

// The added terms at labels (a, b, c), minimised over the extra variable,
// with the reduction's constant.
template <typename REAL>
long double reduced(const TripleReduction<REAL>& r, int a, int b, int c) {
    const int x[3] = {a, b, c};
    const int p[3][2] = {{0, 1}, {0, 2}, {1, 2}};
    long double e = r.constant;
    for (int k = 0; k < 3; ++k) e += pair_value(r.pair[k], x[p[k][0]], x[p[k][1]]);
    if (!r.has_extra) return e;
    long double best = 0;
    for (int w = 0; w < 2; ++w) {
        long double f = r.extra_unary[w];
        for (int k = 0; k < 3; ++k) f += pair_value(r.extra_pair, x[k], w);
        if (w == 0 || f < best) best = f;
    }
    return e + best;
}

TYPED_TEST(TripleReductionTest, NamedCases) {
    typedef TypeParam R;
    struct Row {
        R E[8];
        bool has_extra;
        R pair[3][4];
        R extra_unary[2];
        R extra_pair[4];
    };
    const Row rows[] = {
        // E111 = 1: Delta = -1.
        {{0, 0, 0, 0, 0, 0, 0, 1}, true, {{0, 0, -1, 0}, {0, -1, 0, 0}, {0, 0, -1, 0}}, {0, 1}, {0, 0, 1, 0}},
        // E000 = 1: Delta = 1.
        {{1, 0, 0, 0, 0, 0, 0, 0}, true, {{0, -1, 0, 0}, {0, 0, -1, 0}, {0, -1, 0, 0}}, {1, 0}, {0, 1, 0, 0}},
        // All equal: Delta = 0, three zero terms, no extra variable.
        {{5, 5, 5, 5, 5, 5, 5, 5}, false, {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}, {0, 0}, {0, 0, 0, 0}},
        // A sum of pairwise terms (x_i x_j + 2 x_k): Delta = 0.
        {{0, 2, 0, 2, 0, 2, 1, 3}, false, {{0, 0, 0, 1}, {0, 0, 0, 0}, {0, 2, 0, 2}}, {0, 0}, {0, 0, 0, 0}},
    };
    for (const Row& row : rows) {
        const TripleReduction<R> r = reduce_triple<R>(row.E);
        EXPECT_EQ(r.has_extra, row.has_extra);
        for (int p = 0; p < 3; ++p)
            for (int k = 0; k < 4; ++k)
                EXPECT_EQ(r.pair[p][k], row.pair[p][k]) << "pair " << p << " entry " << k;
        if (row.has_extra) {
            EXPECT_EQ(r.extra_unary[0], row.extra_unary[0]);
            EXPECT_EQ(r.extra_unary[1], row.extra_unary[1]);
            for (int k = 0; k < 4; ++k) EXPECT_EQ(r.extra_pair[k], row.extra_pair[k]);
        }
        // The named rows give the term back as well.
        for (int l = 0; l < 8; ++l) EXPECT_EQ(reduced(r, l >> 2, (l >> 1) & 1, l & 1), row.E[l]);
    }
}

TYPED_TEST(TripleReductionTest, ExactOnRandomTerms) {
    typedef TypeParam R;
    std::mt19937 rng(7);
    for (int range : {1, 3, 1000}) {
        std::uniform_int_distribution<int> val(-range, range);
        int with_extra = 0, without = 0;
        for (int t = 0; t < 3000; ++t) {
            R E[8];
            for (R& e : E) e = static_cast<R>(val(rng));
            if (t % 5 == 0) E[7] = E[0] + E[3] + E[5] + E[6] - E[1] - E[2] - E[4];  // Delta = 0
            const TripleReduction<R> r = reduce_triple<R>(E);
            (r.has_extra ? with_extra : without)++;
            for (int l = 0; l < 8; ++l)
                ASSERT_EQ(reduced(r, l >> 2, (l >> 1) & 1, l & 1), static_cast<long double>(E[l]))
                    << "range " << range << " term " << t << " labelling " << l;
        }
        EXPECT_GT(with_extra, 0);
        EXPECT_GT(without, 0);
    }
}

TEST(TripleReductionDouble, NotANumberTakesTheNegativeCase) {
    // E000 is not a number: so is Delta; the terms of the negative case that
    // do not involve E000 are still the differences of the other entries.
    const double E[8] = {std::nan(""), 1, 2, 4, 8, 16, 32, 64};
    const TripleReduction<double> r = reduce_triple<double>(E);
    EXPECT_TRUE(r.has_extra);
    EXPECT_EQ(r.pair[0][0], 1.0 - 4.0);    // E001 - E011
    EXPECT_EQ(r.pair[0][2], 16.0 - 64.0);  // E101 - E111
    EXPECT_EQ(r.pair[2][0], 8.0 - 16.0);   // E100 - E101
    EXPECT_EQ(r.extra_unary[1], 64.0);     // E111
    EXPECT_TRUE(std::isnan(r.extra_pair[2]));
}

}  // namespace

// Energies far above probing's hard capacity (2^53 against the module's
// 2^20 for doubles): the flows drain the implication arcs, and every top-up
// is a change that sweeps the pass again. Found by the fuzzer: 12 variables
// and eight triple terms took 1.7 * 10^4 top-ups and 2.7 * 10^5 max-flow
// runs. The work of probing must stay in proportion to the graph, and its
// labels those of a minimiser.
TEST(TripleReductionDouble, ProbingUnderEnergiesFarAboveTheHardCapacity) {
    const double E[8] = {-4, -4, -1, 9007199254740992.0, 4294967296.0, 0, 0, 9007199254740992.0};
    const int triples[8][3] = {{7, 0, 3}, {0, 2, 1}, {0, 5, 1}, {3, 2, 7},
                               {8, 9, 5}, {3, 4, 8}, {5, 9, 1}, {0, 1, 2}};
    gw::Problem p;
    p.model.n = 12;
    p.model.pairwise.push_back({1, 5, 4, -5, -3, -9});
    for (const auto& t : triples) {
        gw::Triple T{t[0], t[1], t[2], {}};
        std::copy(E, E + 8, T.E);
        p.triples.push_back(T);
    }

    // The graph the module builds for this call.
    const int n = p.model.n;
    qpbo::QpboSolver<double> q(n + 8, 1 + 6 * 8);
    q.CreateNodes(n);
    for (const auto& t : p.model.pairwise) q.AddPairwise(t.i, t.j, t.e00, t.e01, t.e10, t.e11);
    for (const gw::Triple& t : p.triples) {
        const int v[3] = {t.i, t.j, t.k};
        const TripleReduction<double> r = reduce_triple(t.E);
        const int pairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
        for (int k = 0; k < 3; ++k)
            q.AddPairwise(v[pairs[k][0]], v[pairs[k][1]], r.pair[k][0], r.pair[k][1], r.pair[k][2],
                          r.pair[k][3]);
        if (r.has_extra) {
            const int w = q.CreateNodes(1);
            q.AddUnary(w, r.extra_unary[0], r.extra_unary[1]);
            for (int k = 0; k < 3; ++k)
                q.AddPairwise(v[k], w, r.extra_pair[0], r.extra_pair[1], r.extra_pair[2], r.extra_pair[3]);
        }
    }
    q.JoinParallelEdges();
    q.Solve();
    q.FindWeakPersistencies();
    const int nodes = q.GetNodeNum();

    const int passes = 10;
    qpbo::QpboSolver<double>::ProbeOptions opt =
        qpbo_frontend::module_probe_options(qpbo_frontend::hard_capacity<double>(), passes);
    opt.progress_callback = qpbo_test::count_progress;
    qpbo_test::progress_calls = 0;
    std::vector<int> mapping(static_cast<std::size_t>(nodes));
    q.ProbeAll(mapping.data(), opt);
    // A sweep probes each open variable once; a pass ends after a few sweeps.
    EXPECT_LE(qpbo_test::progress_calls, 20 * nodes * passes);

    // Every fix and every merge among the call's variables agree with one
    // minimiser of the energy, all at once.
    const std::vector<int> ours(mapping.begin(), mapping.begin() + n);
    EXPECT_TRUE(qpbo_test::agrees_with_one_of(ours, p.minimisers()));
}
