// Built when the gateway is not part of the build.
#include <cstdio>
#include <cstdlib>

#include "gateway_run.h"

namespace bench {

bool gateway_available() { return false; }

RunResult run_gateway(const Energy&) {
    std::fprintf(stderr, "this build has no gateway\n");
    std::exit(2);
}

}  // namespace bench
