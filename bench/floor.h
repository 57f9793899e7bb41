#pragma once

#include "instances.h"

namespace bench {

// The memory floor: one sequential pass that sums the capacities of the
// network held as a compact array (per node an offset and a terminal
// capacity, per arc of either direction a 32-bit head and a 32-bit
// capacity). Returns the median of `passes` passes, in seconds.
double floor_pass_s(const Network& net, int passes);

}  // namespace bench
