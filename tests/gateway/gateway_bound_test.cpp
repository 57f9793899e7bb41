// The energy bound at its edges, both ways: per variable
//   8 * (sum of |entries| of its terms, a triple term counting 3 * S8 at its
//   variables and 4 * S8 at its extra variable)
//   + 6 * big * (its pairwise terms, a triple term counting 3), probing only
//   + 2  <=  the largest REAL (2^1023 for doubles).
// Each row is a call just inside or just outside; the energies inside are
// submodular, so the call completes without probing or improvement. Rows at
// the large double magnitudes the bound admits are non-submodular instead:
// probing and the improvement move must work there too, and their labels are
// checked against brute force.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "support/gateway_calls.h"

namespace {

using host::Array;

const char* const TOO_LARGE = "Energies too large for the solver's number type";
const char* const NOT_FINITE = "Energies must be finite";

typedef long double L;  // holds every int64 and every double used here exactly

struct Call {
    mxClassID c = mxINT32_CLASS;
    bool wide = false;
    int mode = 0;  // the improvement move's
    int passes = 0;
    std::vector<L> U;  // 2 x N; empty: a count of `n`
    int n = 2;
    std::vector<std::uint32_t> PI;
    std::vector<L> PE;
    std::vector<std::uint32_t> TI;
    std::vector<L> TE;

    host::CallResult run() const {
        Array u = U.empty() ? host::doubles(1, 1, {double(n)}) : host::matrix(c, 2, U.size() / 2, U);
        Array pi = host::uint32s(2, PI.size() / 2, PI);
        Array pe = host::matrix(c, 4, PE.size() / 4, PE);
        Array ti = host::uint32s(3, TI.size() / 3, TI);
        Array te = host::matrix(c, 8, TE.size() / 8, TE);
        Array options =
            host::int32s(1, 4, {std::numeric_limits<std::int32_t>::max(), mode, passes, wide ? 1 : 0});
        std::vector<const mxArray*> in = {u.get(), pi.get(), pe.get()};
        if (!TI.empty()) in.insert(in.end(), {ti.get(), te.get()});
        in.push_back(options.get());
        return gw::call(1, in);
    }

    // The energy of labelling x: unary and pairwise terms (PI of two rows).
    L energy(const std::vector<int>& x) const {
        L e = 0;
        for (std::size_t v = 0; v < U.size() / 2; ++v) e += U[2 * v + std::size_t(x[v])];
        for (std::size_t t = 0; t < PI.size() / 2; ++t)
            e += PE[4 * t + std::size_t(2 * x[PI[2 * t] - 1] + x[PI[2 * t + 1] - 1])];
        return e;
    }
};

// Checks the labels of a successful call against brute force over its
// energy (no triple terms). Without the move: some global minimum agrees
// with every 0 and 1. With it: every label is 0 or 1, the labels the same
// call proves without the move are kept, and the energy is at most that of
// the seed (those labels, zeros elsewhere).
void expect_labels_sound(const Call& k, const host::CallResult& r) {
    ASSERT_TRUE(r.ok) << r.error;
    const std::vector<std::int32_t> got = host::values<std::int32_t>(r.outputs[0].get());
    ASSERT_EQ(got.size(), std::size_t(k.n));
    ASSERT_TRUE(k.TI.empty());
    std::vector<std::vector<int>> all;
    L best = 0;
    for (std::uint32_t code = 0; code < (1u << k.n); ++code) {
        std::vector<int> x(std::size_t(k.n));
        for (int v = 0; v < k.n; ++v) x[std::size_t(v)] = (code >> v) & 1;
        const L e = k.energy(x);
        if (all.empty() || e < best) {
            best = e;
            all.clear();
        }
        if (e == best) all.push_back(x);
    }
    if (k.mode == 0) {
        bool agrees = false;
        for (const std::vector<int>& x : all) {
            bool same = true;
            for (int v = 0; v < k.n; ++v)
                same = same && (got[std::size_t(v)] < 0 || got[std::size_t(v)] == x[std::size_t(v)]);
            agrees = agrees || same;
        }
        EXPECT_TRUE(agrees);
        return;
    }
    Call plain = k;
    plain.mode = 0;
    const host::CallResult p = plain.run();
    ASSERT_TRUE(p.ok) << p.error;
    const std::vector<std::int32_t> proved = host::values<std::int32_t>(p.outputs[0].get());
    std::vector<int> seed(std::size_t(k.n)), x(std::size_t(k.n));
    for (int v = 0; v < k.n; ++v) {
        const std::size_t w = std::size_t(v);
        ASSERT_TRUE(got[w] == 0 || got[w] == 1) << v;
        if (proved[w] >= 0) {
            EXPECT_EQ(got[w], proved[w]) << v;
        }
        seed[w] = proved[w] > 0 ? 1 : 0;
        x[w] = got[w];
    }
    EXPECT_LE(k.energy(x), k.energy(seed));
}

Call pair(mxClassID c, L e00, L e01, L e10, L e11) {
    Call k;
    k.c = c;
    k.PI = {1, 2};
    k.PE = {e00, e01, e10, e11};
    return k;
}

// Variable 1 joined to `degree` others by zero terms.
Call star(mxClassID c, int degree, bool wide, int passes) {
    Call k;
    k.c = c;
    k.wide = wide;
    k.passes = passes;
    k.n = degree + 1;
    for (int v = 2; v <= degree + 1; ++v) {
        k.PI.insert(k.PI.end(), {1u, std::uint32_t(v)});
        k.PE.insert(k.PE.end(), {0, 0, 0, 0});
    }
    return k;
}

// Three variables whose pairs all prefer to differ, the first also preferring
// 1, at magnitude s: nothing is labelled by the solve, so probing and the move
// run; the labels come from holds as large as the whole energy.
Call pulled_triangle(L s, int mode, int passes) {
    Call k;
    k.c = mxDOUBLE_CLASS;
    k.n = 3;
    k.mode = mode;
    k.passes = passes;
    k.U = {s, 0, 0, 0, 0, 0};
    k.PI = {1, 2, 2, 3, 1, 3};
    for (int t = 0; t < 3; ++t) k.PE.insert(k.PE.end(), {2 * s, 0, 0, 2 * s});
    return k;
}

struct Case {
    std::string name;
    std::function<Call()> call;
    std::string message;        // empty: the call succeeds
    bool check_labels = false;  // and its labels are checked by brute force
};
std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

const L A32 = 268435455;                // (2^31 - 1 - 2) / 8
const L A64 = 1152921504606846975.0L;   // (2^63 - 1 - 2) / 8 = 2^60 - 1
const L A32_PROBING = 267649023;        // (2^31 - 3 - 6 * 2^20) / 8
const L S8_32 = 67108863;               // (2^31 - 3) / 32: the extra variable binds
const L ADBL = std::ldexp(1.0L, 1020);  // 2^1023 / 8

const std::vector<Case> cases = {
    {"int32_pair_at_edge", [] { return pair(mxINT32_CLASS, 0, A32, 0, 0); }, ""},
    {"int32_pair_over", [] { return pair(mxINT32_CLASS, 0, A32 + 1, 0, 0); }, TOO_LARGE},
    {"int32_pair_spread_at_edge",
     [] { return pair(mxINT32_CLASS, -67108864, 67108864, -67108864, 67108863); }, ""},
    {"int32_pair_spread_over", [] { return pair(mxINT32_CLASS, -67108864, 67108864, -67108864, 67108864); },
     TOO_LARGE},
    {"int32_min_entry", [] { return pair(mxINT32_CLASS, 0, -2147483648.0L, 0, 0); }, TOO_LARGE},
    {"int32_unary_at_edge",
     [] {
         Call k = pair(mxINT32_CLASS, 0, 0, 0, 0);
         k.U = {A32, 0, 0, 0};
         return k;
     },
     ""},
    {"int32_unary_over",
     [] {
         Call k = pair(mxINT32_CLASS, 0, 0, 0, 0);
         k.U = {-134217728, 134217728, 0, 0};
         return k;
     },
     TOO_LARGE},
    // The terms of one variable add up: unary plus pairwise just inside, and
    // one more unit over.
    {"int32_sum_at_edge",
     [] {
         Call k = pair(mxINT32_CLASS, 0, A32 - 100, 0, 0);
         k.U = {0, 0, 60, -40};
         return k;
     },
     ""},
    {"int32_sum_over",
     [] {
         Call k = pair(mxINT32_CLASS, 0, A32 - 100, 0, 0);
         k.U = {0, 0, 60, -41};
         return k;
     },
     TOO_LARGE},
    {"int32_two_pairs_over",
     [] {
         Call k = pair(mxINT32_CLASS, 0, 134217728, 0, 0);
         k.n = 3;
         k.PI.insert(k.PI.end(), {3, 2});
         k.PE.insert(k.PE.end(), {0, 134217728, 0, 0});
         return k;
     },
     TOO_LARGE},
    {"int32_two_pairs_at_edge",
     [] {
         Call k = pair(mxINT32_CLASS, 0, 134217728, 0, 0);
         k.n = 3;
         k.PI.insert(k.PI.end(), {3, 2});
         k.PE.insert(k.PE.end(), {0, 134217727, 0, 0});
         return k;
     },
     ""},
    // Probing asks for room for its hard capacity on every term.
    {"int32_probing_at_edge",
     [] {
         Call k = pair(mxINT32_CLASS, 0, A32_PROBING, 0, 0);
         k.passes = 1;
         return k;
     },
     ""},
    {"int32_probing_over",
     [] {
         Call k = pair(mxINT32_CLASS, 0, A32_PROBING + 1, 0, 0);
         k.passes = 1;
         return k;
     },
     TOO_LARGE},
    {"int32_no_probing_no_room_needed",
     [] {
         Call k = pair(mxINT32_CLASS, 0, A32_PROBING + 1, 0, 0);
         k.passes = -3;
         return k;
     },
     ""},
    {"int32_probing_degree_341", [] { return star(mxINT32_CLASS, 341, false, 1); }, ""},
    {"int32_probing_degree_342", [] { return star(mxINT32_CLASS, 342, false, 1); }, TOO_LARGE},
    {"int32_without_probing_degree_342", [] { return star(mxINT32_CLASS, 342, false, 0); }, ""},
    // What the bound must let through: entries up to 10^5 with 26 terms at a
    // variable, probing included.
    {"int32_realistic_with_probing",
     [] {
         Call k = star(mxINT32_CLASS, 26, false, 2);
         for (std::size_t t = 0; t < 26; ++t) {
             const L e[4] = {-100000, 100000, 100000, -100000};
             for (int r = 0; r < 4; ++r) k.PE[4 * t + std::size_t(r)] = e[r];
         }
         k.U.assign(2 * 27, 0);
         return k;
     },
     ""},
    // The wide instance has room for int32 energies of any size ...
    {"wide_pair_int32_extremes",
     [] {
         Call k = pair(mxINT32_CLASS, -2147483648.0L, 2147483647, 2147483647, -2147483648.0L);
         k.wide = true;
         return k;
     },
     ""},
    // ... and for the hard capacity 2^47 on up to 10922 terms at a variable.
    {"wide_probing_degree_10922", [] { return star(mxINT32_CLASS, 10922, true, 1); }, ""},
    {"wide_probing_degree_10923", [] { return star(mxINT32_CLASS, 10923, true, 1); }, TOO_LARGE},
    {"int64_probing_degree_10923", [] { return star(mxINT64_CLASS, 10923, false, 1); }, TOO_LARGE},
    {"int64_pair_at_edge", [] { return pair(mxINT64_CLASS, 0, A64, 0, 0); }, ""},
    {"int64_pair_over", [] { return pair(mxINT64_CLASS, 0, A64 + 1, 0, 0); }, TOO_LARGE},
    {"int64_min_entry", [] { return pair(mxINT64_CLASS, 0, -9223372036854775807.0L - 1, 0, 0); }, TOO_LARGE},
    {"int64_entries_saturate",
     [] {
         const L m = -9223372036854775807.0L - 1;
         return pair(mxINT64_CLASS, m, m, m, m);
     },
     TOO_LARGE},
    {"double_pair_at_edge", [] { return pair(mxDOUBLE_CLASS, 0, ADBL, 0, 0); }, ""},
    {"double_pair_over",
     [] { return pair(mxDOUBLE_CLASS, 0, ADBL * (1 + std::numeric_limits<double>::epsilon()), 0, 0); },
     TOO_LARGE},
    {"double_1e80_everywhere",
     [] {
         Call k = pair(mxDOUBLE_CLASS, -1e80L, 1e80L, 1e80L, -1e80L);
         k.U = {1e80L, -1e80L, 1e80L, 1e80L};
         k.passes = 3;
         return k;
     },
     ""},
    // Double magnitudes far beyond the exact integers (2^53): probing's
    // holds and the move's fixing terms must still win over every flow.
    {"double_1e16_probing", [] { return pulled_triangle(1e16L, 0, 1); }, "", true},
    {"double_1e16_probing_and_move", [] { return pulled_triangle(1e16L, 1, 1); }, "", true},
    {"double_1e16_move", [] { return pulled_triangle(1e16L, 1, 0); }, "", true},
    {"double_1e40_probing", [] { return pulled_triangle(1e40L, 0, 2); }, "", true},
    {"double_1e40_probing_and_move", [] { return pulled_triangle(1e40L, 1, 2); }, "", true},
    {"double_1e40_move", [] { return pulled_triangle(1e40L, 1, 0); }, "", true},
    {"double_1e80_probing", [] { return pulled_triangle(1e80L, 0, 3); }, "", true},
    {"double_1e80_probing_and_move", [] { return pulled_triangle(1e80L, 1, 3); }, "", true},
    {"double_1e80_move", [] { return pulled_triangle(1e80L, 1, 0); }, "", true},
    {"double_sum_overflows_to_infinity",
     [] {
         const L m = std::numeric_limits<double>::max();
         return pair(mxDOUBLE_CLASS, m, m, m, m);
     },
     TOO_LARGE},
    {"double_nan_in_pe", [] { return pair(mxDOUBLE_CLASS, 0, std::nan(""), 0, 0); }, NOT_FINITE},
    {"double_infinity_in_pe", [] { return pair(mxDOUBLE_CLASS, 0, 0, HUGE_VAL, 0); }, NOT_FINITE},
    {"double_minus_infinity_in_u",
     [] {
         Call k = pair(mxDOUBLE_CLASS, 0, 0, 0, 0);
         k.U = {0, 0, -HUGE_VAL, 0};
         return k;
     },
     NOT_FINITE},
    // Finiteness is checked on every element, before the bound.
    {"double_nan_before_bound",
     [] {
         Call k = pair(mxDOUBLE_CLASS, 0, ADBL * 2, 0, 0);
         k.PI.insert(k.PI.end(), {1, 2});
         k.PE.insert(k.PE.end(), {0, 0, 0, std::nan("")});
         return k;
     },
     NOT_FINITE},
    {"double_nan_in_te",
     [] {
         Call k = pair(mxDOUBLE_CLASS, 0, 0, 0, 0);
         k.n = 3;
         k.TI = {1, 2, 3};
         k.TE = {0, 0, 0, 0, 0, 0, 0, std::nan("")};
         return k;
     },
     NOT_FINITE},
    // Triple terms: 24 * S8 at each of i, j, k and 32 * S8 at the extra one.
    {"int32_triple_over",
     [] {
         Call k = pair(mxINT32_CLASS, 0, 0, 0, 0);
         k.n = 3;
         k.TI = {1, 2, 3};
         k.TE = {S8_32 + 1, 0, 0, 0, 0, 0, 0, 0};
         return k;
     },
     TOO_LARGE},
    {"int32_triple_at_edge",
     [] {
         Call k = pair(mxINT32_CLASS, 0, 0, 0, 0);
         k.n = 3;
         k.TI = {1, 2, 3};
         k.TE = {S8_32, 0, 0, 0, 0, 0, 0, 0};
         return k;
     },
     ""},
    {"int32_triple_shares_its_variables",
     [] {
         // Inside the extra variable's bound, over at variable 1 with the
         // pairwise term it also has: the reduction's term on (1, 2) has
         // E01 = -S8, and the sum with E01 = -7e7 is larger than either.
         Call k = pair(mxINT32_CLASS, 0, -70000000, 0, 0);
         k.n = 3;
         k.TI = {1, 2, 3};
         k.TE = {S8_32, 0, 0, 0, 0, 0, 0, 0};
         return k;
     },
     TOO_LARGE},
    {"int32_triple_cancels_its_pairwise_term",
     [] {
         // The bound is taken on the sum per pair: E01 = 7e7 and the
         // reduction's -S8 on (1, 2) partly cancel, and the call fits.
         Call k = pair(mxINT32_CLASS, 0, 70000000, 0, 0);
         k.n = 3;
         k.TI = {1, 2, 3};
         k.TE = {S8_32, 0, 0, 0, 0, 0, 0, 0};
         return k;
     },
     ""},
    // Terms that the building phase refuses are not counted here: their own
    // message comes when their column is reached ...
    {"invalid_column_not_counted",
     [] {
         Call k = pair(mxINT32_CLASS, 0, 0, 0, 0);
         k.PI.insert(k.PI.end(), {1, 9});
         k.PE.insert(k.PE.end(), {0, A32 + 1, 0, 0});
         return k;
     },
     "Column of PI references invalid variable: PI(2,2) is 9; variable indices are 1-based, from 1 to 2"},
    // ... while a valid term over the bound is refused before any is built.
    {"bound_before_building",
     [] {
         Call k = pair(mxINT32_CLASS, 0, A32 + 1, 0, 0);
         k.PI.insert(k.PI.end(), {1, 9});
         k.PE.insert(k.PE.end(), {0, 0, 0, 0});
         return k;
     },
     TOO_LARGE},
};

class Bound : public ::testing::TestWithParam<Case> {};

TEST_P(Bound, EdgeBothWays) {
    const Call k = GetParam().call();
    const host::CallResult r = k.run();
    if (GetParam().message.empty()) {
        EXPECT_TRUE(r.ok) << r.error;
        if (GetParam().check_labels) expect_labels_sound(k, r);
    } else {
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, GetParam().message);
    }
}

INSTANTIATE_TEST_SUITE_P(Gateway, Bound, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case>& i) { return i.param.name; });

}  // namespace
