// What one contender reports for one run on one instance.
#pragma once

#include <cstdint>
#include <vector>

#include "instances.h"

namespace bench {

struct RunResult {
    double build_s = 0;          // graph construction
    double solve_s = 0;          // max-flow / solve
    std::int64_t value = -1;     // flow or cut value (-1: none)
    std::int64_t hwm_delta = 0;  // bytes: peak resident growth over the run
    // Extra figures some contenders report (unlabelled counts, energies, ...).
    std::int64_t extra[4] = {0, 0, 0, 0};
};

// Resets the peak resident size to the current one and returns the current
// resident size in bytes; `peak_bytes` reads the peak since then.
std::int64_t reset_peak();
std::int64_t peak_bytes();
std::int64_t resident_bytes();
double now_s();

// Peers: build the network, solve it, and return the flow value. Peak memory
// is sampled after the solve, before the graph is destroyed.
RunResult run_lemon(const Network& net);
RunResult run_boost(const Network& net);

}  // namespace bench
