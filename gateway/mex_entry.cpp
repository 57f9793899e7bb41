// The module's entry point: the count and class checks of the inputs, the form
// of the options, and the choice of the driver instance. Everything after that
// is the driver's (driver.cpp).
#include <cstring>
#include <new>

#include "gateway/gateway.h"
#include "solver/energy_budget.h"

namespace qpbo_gateway {

void fail(const char* message) { throw Failure(message); }

namespace {

// The solver's fatal exit (failed preconditions, "Unspecified Error" after
// exhausted memory in a pool without callback) ends the call like any other
// failure of the gateway.
class FatalHandlerScope {
public:
    FatalHandlerScope() : previous_(qpbo::set_fatal_handler(fail)) {}
    ~FatalHandlerScope() { qpbo::set_fatal_handler(previous_); }
    FatalHandlerScope(const FatalHandlerScope&) = delete;
    FatalHandlerScope& operator=(const FatalHandlerScope&) = delete;

private:
    qpbo::FatalHandler previous_;
};

// The message outlives everything the call owned: the host may read it after
// every object of the call is gone.
char error_text[1024];

const char* keep(const char* message) {
    std::strncpy(error_text, message ? message : "Unspecified Error", sizeof error_text - 1);
    error_text[sizeof error_text - 1] = '\0';
    return error_text;
}

// Probing's hard capacity of each instance (see solver/energy_budget.h); the
// int32 energies solved in 64 bits take the int64 one.
constexpr std::int32_t BIG_INT32 = qpbo::hard_capacity<std::int32_t>();
constexpr std::int64_t BIG_INT64 = qpbo::hard_capacity<std::int64_t>();
constexpr double BIG_DOUBLE = qpbo::hard_capacity<double>();

void entry(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    if (nrhs < 3 || nrhs > 6) fail("Unexpected number of input arguments.");
    const Inputs in = inputs_by_role(nrhs, prhs);
    const mxClassID energy_class = mxGetClassID(in.PE);
    if (mxGetNumberOfElements(in.U) > 1 && mxGetClassID(in.U) != energy_class)
        fail("Types of the input arguments don't agree.");
    if (in.TE && mxGetNumberOfElements(in.TE) > 1 && mxGetClassID(in.TE) != energy_class)
        fail("Types of the input arguments don't agree.");
    bool wide = false;
    if (in.options_input) {
        const mxArray* options = options_vector(in.options_input);
        wide = mxGetNumberOfElements(options) >= 4 &&
               static_cast<const std::int32_t*>(mxGetData(options))[3] != 0;
    }
    switch (energy_class) {
        case mxDOUBLE_CLASS:
            mexPrintf("Warning: using non-integer energies removes optimality guarantees!\n");
            gateway_driver<double, double>(nlhs, plhs, nrhs, prhs, BIG_DOUBLE);
            break;
        case mxINT32_CLASS:
            if (wide)
                gateway_driver<std::int32_t, std::int64_t>(nlhs, plhs, nrhs, prhs, BIG_INT64);
            else
                gateway_driver<std::int32_t, std::int32_t>(nlhs, plhs, nrhs, prhs, BIG_INT32);
            break;
        case mxINT64_CLASS:
            gateway_driver<std::int64_t, std::int64_t>(nlhs, plhs, nrhs, prhs, BIG_INT64);
            break;
        default:
            fail("Inputs are of an unsupported type");
    }
}

// Runs the call; returns null on success, else the message to raise. Every
// object of the call is gone when it returns.
const char* run(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    FatalHandlerScope scope;
    try {
        entry(nlhs, plhs, nrhs, prhs);
        return nullptr;
    } catch (const Failure& f) {
        return keep(f.message());
    } catch (const std::bad_alloc&) {
        return keep("Not enough memory!");
    }
}

}  // namespace
}  // namespace qpbo_gateway

extern "C" void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    const char* message = qpbo_gateway::run(nlhs, plhs, nrhs, prhs);
    if (message) mexErrMsgTxt(message);
}
