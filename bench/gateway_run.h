#pragma once

#include "contender.h"

namespace bench {

// Whether this build has the gateway and the substitute host.
bool gateway_available();

// One mexFunction call on the energy (int32 arrays U, PI, PE and, with triple
// terms, TI, TE), through the substitute host. solve_s is the time inside
// the call's Solve, build_s the rest of the call; extra[0]: unlabelled
// count, extra[1]: variables, extra[3]: 0 when the labels agree with the
// counts the call returned.
RunResult run_gateway(const Energy& e);

}  // namespace bench
