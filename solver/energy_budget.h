// What the MATLAB module and the command-line solver use to refuse energies
// that an instance's number type cannot hold, before any term reaches the
// solver (the integer instances compute without overflow checks).
//
// The bound itself, per variable, and why it suffices, are derived in
// gateway/energy_bound.cpp:  accepted when  8*W(v) + 6*H*D(v) + 2 <= R.
// Here: the arithmetic it is computed in, the limit R of each REAL, the
// probing capacity H, and the probing settings that both front ends give the
// solver.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "solver/qpbo.h"

namespace qpbo {

// Budget arithmetic, wider than REAL: exact and saturating unsigned 64-bit
// for the integer instances; double for the floating ones (overflowing to
// infinity, which no limit admits; a NaN fails every comparison).
template <typename REAL>
struct Budget {
    static_assert(std::is_integral<REAL>::value, "the floating instances have their own");
    typedef std::uint64_t T;
    static T limit() { return static_cast<T>(std::numeric_limits<REAL>::max()); }
    static T add(T a, T b) { return a > ~T(0) - b ? ~T(0) : a + b; }
    static T mul(T a, T b) { return b != 0 && a > ~T(0) / b ? ~T(0) : a * b; }
    template <typename IN>
    static T magnitude(IN x) {
        const std::int64_t w = x;
        return w < 0 ? T(0) - static_cast<T>(w) : static_cast<T>(w);
    }
};

// The floating instances: half the largest value of REAL (a power of two)
// leaves room for the rounding of the solver's sums; the budget is summed in
// double, so that a float budget cannot overflow before the comparison.
template <typename REAL>
struct FloatingBudget {
    typedef double T;
    static T limit() { return std::ldexp(1.0, std::numeric_limits<REAL>::max_exponent - 1); }
    static T add(T a, T b) { return a + b; }
    static T mul(T a, T b) { return a * b; }
    static T magnitude(double x) { return std::fabs(x); }
};
template <>
struct Budget<double> : FloatingBudget<double> {};
template <>
struct Budget<float> : FloatingBudget<float> {};

// Probing's hard capacity per instance. Any positive value keeps probing
// correct (an implication of capacity H adds H times a combination that some
// minimum avoids), so for the floating types it is a power of two like the
// int32 one: a huge value such as 1e100 would absorb every finite capacity it
// is added to in the rounding, and probing would then fix variables against
// every minimum. With 2^20 the sums of integer-valued energies stay exact as
// long as they stay below 2^53 (2^24 for float).
template <typename REAL>
constexpr REAL hard_capacity() {
    if constexpr (std::is_same<REAL, std::int64_t>::value) return std::int64_t(1) << 47;
    else return REAL(1 << 20);
}

// Probing as the MATLAB module runs it: weak persistencies after each pass,
// one spreading step, hard capacity `big`, at most `max_passes` passes.
template <typename REAL>
typename QpboSolver<REAL>::ProbeOptions module_probe_options(REAL big, int max_passes) {
    typename QpboSolver<REAL>::ProbeOptions o;
    o.weak_after_pass = 1;
    o.hard_capacity = big;
    o.spread_steps = 1;
    o.max_passes = max_passes;
    return o;
}

}  // namespace qpbo
