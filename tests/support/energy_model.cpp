/*
 * Sums the terms of a binary energy directly and finds its minimisers by trying every labelling,
 * which gives a reference for judging partial labellings. The enumeration evaluates all 2^n codes,
 * and the agreement check works from the list it fills. Randomly drawn terms are integer-valued,
 * so small sums are exact and ties can be compared with ==.
 */
#include "support/energy_model.h"

#include <algorithm>
#include <cassert>

namespace qpbo_test {

long double EnergyModel::evaluate(const std::vector<int>& x) const {
    auto bit = [&](int k) { return x[std::size_t(k)] == 1 ? 1 : 0; };
    long double e = constant;
    for (const Unary& u : unary) e += bit(u.i) ? u.e1 : u.e0;
    for (const Pairwise& p : pairwise) {
        const int a = bit(p.i), b = bit(p.j);
        e += a ? (b ? p.e11 : p.e10) : (b ? p.e01 : p.e00);
    }
    return e;
}

long double EnergyModel::minimum(std::vector<std::vector<int>>* minimisers) const {
    assert(n <= 20);
    long double best = 0;
    // Without this flag the starting 0 in best would hide a minimum above zero.
    bool first = true;
    std::vector<int> x(std::size_t(n), 0);
    for (std::uint32_t code = 0; code < (1u << n); ++code) {
        for (int k = 0; k < n; ++k) x[std::size_t(k)] = (code >> k) & 1;
        const long double e = evaluate(x);
        if (first || e < best) {
            best = e;
            first = false;
            if (minimisers) minimisers->clear();
        }
        if (minimisers && e == best) minimisers->push_back(x);
    }
    return best;
}

bool EnergyModel::some_minimiser_agrees(const std::vector<int>& partial) const {
    std::vector<std::vector<int>> mins;
    minimum(&mins);
    // A single minimiser must match all the fixed entries: with minimisers 01 and 10, partial 00
    // fails although each 0 occurs in one of them.
    for (const auto& m : mins) {
        bool ok = true;
        for (int k = 0; k < n && ok; ++k) {
            const int p = partial[std::size_t(k)];
            if ((p == 0 || p == 1) && p != m[std::size_t(k)]) ok = false;
        }
        if (ok) return true;
    }
    return false;
}

EnergyModel random_energy(std::mt19937& rng, const RandomEnergyOptions& o) {
    EnergyModel m;
    m.n = o.n;
    std::uniform_int_distribution<int> val(-o.range, o.range);
    std::uniform_real_distribution<double> coin(0.0, 1.0);
    const int active = std::max(0, o.n - o.isolated);
    if (o.unary) {
        for (int i = 0; i < active; ++i) m.unary.push_back({i, double(val(rng)), double(val(rng))});
    }
    // With one active variable, redrawing j until it differs from i would never end.
    if (active < 2) return m;
    std::uniform_int_distribution<int> var(0, active - 1);
    for (int t = 0; t < o.terms; ++t) {
        int i, j;
        if (!m.pairwise.empty() && coin(rng) < o.repeat_pairs) {
            const Pairwise& p = m.pairwise[std::size_t(rng() % m.pairwise.size())];
            i = p.i;
            j = p.j;
            if (coin(rng) < 0.5) std::swap(i, j);
        } else {
            i = var(rng);
            do j = var(rng);
            while (j == i);
        }
        Pairwise p{i, j, double(val(rng)), double(val(rng)), double(val(rng)), double(val(rng))};
        const bool want_nonsub = coin(rng) < o.nonsub_fraction;
        const bool is_nonsub = p.e00 + p.e11 > p.e01 + p.e10;
        // Exchanging the two labels of j flips the comparison: 5, 1, 2, 4 (9 > 3) becomes 1, 5, 4,
        // 2 (3 < 9). A tie stays a tie, so it counts as submodular even when want_nonsub is set.
        if (want_nonsub != is_nonsub) std::swap(p.e00, p.e01), std::swap(p.e10, p.e11);
        m.pairwise.push_back(p);
    }
    return m;
}

// Works on its own copy of the model; the constant stays unscaled.
EnergyModel scaled(EnergyModel m, double s) {
    for (auto& u : m.unary) {
        u.e0 *= s;
        u.e1 *= s;
    }
    for (auto& p : m.pairwise) {
        p.e00 *= s;
        p.e01 *= s;
        p.e10 *= s;
        p.e11 *= s;
    }
    return m;
}

}  // namespace qpbo_test
