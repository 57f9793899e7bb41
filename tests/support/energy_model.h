// An independent model of a binary energy for tests: the terms as given, with
// exact evaluation in 64-bit integers or long double, and brute force over all
// labellings of small energies. Nothing here uses the solver.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace qpbo_test {

struct Unary {
    int i;
    double e0, e1;
};
struct Pairwise {
    int i, j;
    double e00, e01, e10, e11;
};

struct EnergyModel {
    int n = 0;
    double constant = 0;
    std::vector<Unary> unary;
    std::vector<Pairwise> pairwise;

    // Energy of a labelling (entries 0 or 1; anything else counts as 0).
    long double evaluate(const std::vector<int>& x) const;

    // All minimisers, by enumeration; n must be small (<= 20).
    long double minimum(std::vector<std::vector<int>>* minimisers = nullptr) const;

    // Is there one minimiser that agrees with every entry of `partial` that is
    // 0 or 1 (negative entries are free)?
    bool some_minimiser_agrees(const std::vector<int>& partial) const;
};

// The labelling of n variables whose bit k (of code) is variable k's label.
inline std::vector<int> labelling_of(int n, std::uint32_t code) {
    std::vector<int> x(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k) x[std::size_t(k)] = (code >> k) & 1;
    return x;
}

// A random energy with integer-valued terms in [-range, range].
//   nonsub_fraction: share of pairwise terms drawn non-submodular;
//   isolated: number of trailing variables that get no terms at all;
//   repeat_pairs: share of terms drawn on an existing pair.
struct RandomEnergyOptions {
    int n = 8;
    int terms = 12;
    int range = 10;
    double nonsub_fraction = 0.3;
    int isolated = 0;
    double repeat_pairs = 0.1;
    bool unary = true;
};
EnergyModel random_energy(std::mt19937& rng, const RandomEnergyOptions& options);

// The model with every entry of its unary and pairwise terms times s.
EnergyModel scaled(EnergyModel m, double s);

}  // namespace qpbo_test
