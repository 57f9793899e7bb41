// Probing as every front end runs it (the MATLAB module, qpbo-solve, the
// Python package): the hard capacity of each instance and the settings given
// to ProbeAll.
#pragma once

#include <cstdint>
#include <type_traits>

#include "solver/qpbo.h"

namespace qpbo_frontend {

// Probing's hard capacity per instance. Any positive value keeps probing
// correct (an implication of capacity H adds H times a combination that some
// minimum avoids), so for the floating types it is a power of two like the
// int32 one: a huge value such as 1e100 would absorb every finite capacity it
// is added to in the rounding, and probing would then fix variables against
// every minimum. With 2^20 the sums of integer-valued energies stay exact as
// long as they stay below 2^53. float has only 2^24: at 2^20 sixteen hard
// arcs at one node already round the holds placed on top of them, and the
// plain pass, which adds and cancels each hold on the terminal capacity,
// then labelled 4 x 4 deblurring pictures against every minimum; 2^10
// leaves room for 2^14 of them.
template <typename REAL>
constexpr REAL hard_capacity() {
    if constexpr (std::is_same<REAL, std::int64_t>::value) return std::int64_t(1) << 47;
    else if constexpr (std::is_same<REAL, float>::value) return REAL(1 << 10);
    else return REAL(1 << 20);
}

// Weak persistencies after each pass, one spreading step, hard capacity
// `big`, at most `max_passes` passes; variables in index order unless
// `shuffle_seed` is not 0.
template <typename REAL>
typename qpbo::QpboSolver<REAL>::ProbeOptions module_probe_options(REAL big, int max_passes,
                                                                   unsigned shuffle_seed = 0) {
    typename qpbo::QpboSolver<REAL>::ProbeOptions o;
    o.weak_after_pass = 1;
    o.hard_capacity = big;
    o.spread_steps = 1;
    o.max_passes = max_passes;
    o.shuffle_seed = shuffle_seed;
    return o;
}

}  // namespace qpbo_frontend
