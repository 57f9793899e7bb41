// A random energy with unary, pairwise and triple terms, its brute force, and
// its arrays as the module takes them (in any energy class, with or without
// explicit PE / TE columns, U as energies or as a count). Header only: the
// support library does not link the host.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "host/host.h"
#include "support/energy_model.h"

namespace gw {

struct Triple {
    int i, j, k;
    double E[8];  // E[4a + 2b + c]
};

struct Problem {
    qpbo_test::EnergyModel model;  // unary and pairwise terms
    std::vector<Triple> triples;
    bool count_u = false;      // U as the variable count (only without unary terms)
    bool explicit_pe = false;  // PI with a third row
    bool explicit_te = false;  // TI with a fourth row

    long double evaluate(const std::vector<int>& x) const {
        long double e = model.evaluate(x);
        for (const Triple& t : triples)
            e += t.E[4 * x[std::size_t(t.i)] + 2 * x[std::size_t(t.j)] + x[std::size_t(t.k)]];
        return e;
    }

    // All minimisers by enumeration.
    std::vector<std::vector<int>> minimisers() const {
        const int n = model.n;
        std::vector<std::vector<int>> best;
        long double low = 0;
        std::vector<int> x(static_cast<std::size_t>(n));
        for (std::uint32_t code = 0; code < (1u << n); ++code) {
            for (int v = 0; v < n; ++v) x[std::size_t(v)] = (code >> v) & 1;
            const long double e = evaluate(x);
            if (best.empty() || e < low) {
                low = e;
                best.clear();
            }
            if (e == low) best.push_back(x);
        }
        return best;
    }

    // Is there one minimiser that agrees with every label 0 or 1 of `labels`?
    bool some_minimiser_agrees(const std::vector<std::int32_t>& labels) const {
        for (const std::vector<int>& m : minimisers()) {
            bool ok = true;
            for (std::size_t v = 0; v < labels.size() && ok; ++v)
                if ((labels[v] == 0 || labels[v] == 1) && labels[v] != m[v]) ok = false;
            if (ok) return true;
        }
        return false;
    }

    bool all_submodular() const {
        if (!triples.empty()) return false;
        for (const auto& p : model.pairwise)
            if (p.e00 + p.e11 > p.e01 + p.e10) return false;
        return true;
    }

    // ---------------------------------------------------------------- arrays
    host::Array U(mxClassID c) const {
        if (count_u)
            return host::matrix(c == mxINT32_CLASS ? mxDOUBLE_CLASS : c, 1, 1,
                                std::vector<double>{double(model.n) + 0.5});
        std::vector<double> u(2 * std::size_t(model.n), 0.0);
        for (const auto& t : model.unary) {
            u[2 * std::size_t(t.i)] += t.e0;
            u[2 * std::size_t(t.i) + 1] += t.e1;
        }
        return host::matrix(c, 2, std::size_t(model.n), u);
    }

    // PI and PE: with explicit columns, equal energies share one PE column
    // and one PE column is never referenced.
    void pairwise(mxClassID c, host::Array& PI, host::Array& PE) const {
        std::vector<std::uint32_t> pi;
        std::vector<double> pe;
        const std::size_t M = model.pairwise.size();
        for (const auto& p : model.pairwise) {
            pi.push_back(std::uint32_t(p.i + 1));
            pi.push_back(std::uint32_t(p.j + 1));
            const double e[4] = {p.e00, p.e01, p.e10, p.e11};
            std::size_t col = pe.size() / 4;
            if (explicit_pe) {
                for (std::size_t k = 0; k + 4 <= pe.size(); k += 4)
                    if (pe[k] == e[0] && pe[k + 1] == e[1] && pe[k + 2] == e[2] && pe[k + 3] == e[3])
                        col = k / 4;
                pi.push_back(std::uint32_t(col + 1));
            }
            if (col == pe.size() / 4) pe.insert(pe.end(), e, e + 4);
        }
        if (explicit_pe) pe.insert(pe.end(), {99, -99, 7, 7});
        PI = host::uint32s(explicit_pe ? 3 : 2, M, pi);
        PE = host::matrix(c, 4, pe.size() / 4, pe);
    }

    void triple(mxClassID c, host::Array& TI, host::Array& TE) const {
        std::vector<std::uint32_t> ti;
        std::vector<double> te;
        const std::size_t T = triples.size();
        for (std::size_t k = 0; k < T; ++k) {
            const Triple& t = triples[k];
            ti.push_back(std::uint32_t(t.i + 1));
            ti.push_back(std::uint32_t(t.j + 1));
            ti.push_back(std::uint32_t(t.k + 1));
            // Explicit columns in reverse order, so that column c is not TE c.
            if (explicit_te) ti.push_back(std::uint32_t(T - k));
        }
        for (std::size_t k = 0; k < T; ++k) {
            const Triple& t = triples[explicit_te ? T - 1 - k : k];
            te.insert(te.end(), t.E, t.E + 8);
        }
        TI = host::uint32s(explicit_te ? 4 : 3, T, ti);
        TE = host::matrix(c, 8, T, te);
    }
};

struct ProblemOptions {
    qpbo_test::RandomEnergyOptions energy;
    int triples = 0;
    int triple_range = 10;
};

inline Problem random_problem(std::mt19937& rng, const ProblemOptions& o) {
    Problem p;
    p.model = qpbo_test::random_energy(rng, o.energy);
    const int active = o.energy.n - o.energy.isolated;
    std::uniform_int_distribution<int> val(-o.triple_range, o.triple_range);
    if (active >= 3) {
        std::uniform_int_distribution<int> var(0, active - 1);
        for (int t = 0; t < o.triples; ++t) {
            Triple x;
            x.i = var(rng);
            do x.j = var(rng);
            while (x.j == x.i);
            do x.k = var(rng);
            while (x.k == x.i || x.k == x.j);
            for (double& e : x.E) e = val(rng);
            p.triples.push_back(x);
        }
    }
    p.count_u = p.model.unary.empty();
    p.explicit_pe = rng() % 2 == 0;
    p.explicit_te = rng() % 2 == 0;
    return p;
}

// A frustrated energy of 3 to 12 variables (80% of its terms non-submodular,
// a fifth of its pairs repeated) with up to two triple terms.
inline Problem frustrated_problem(std::mt19937& rng) {
    ProblemOptions o;
    o.energy.n = 3 + int(rng() % 10);
    o.energy.terms = 2 * o.energy.n;
    o.energy.range = 9;
    o.energy.nonsub_fraction = 0.8;
    o.energy.repeat_pairs = 0.2;
    o.triples = int(rng() % 3);
    return random_problem(rng, o);
}

}  // namespace gw
