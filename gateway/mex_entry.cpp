// The module's entry point: the count and class checks of the inputs, the form
// of the options, and the choice of the driver instance. Everything after that
// is the driver's (driver.cpp), except in the settings form of the options,
// where the entry also reads the settings, runs the driver for both of its
// outputs and makes the report from them (the third output).
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "frontend/probe_settings.h"
#include "gateway/gateway.h"

#if defined(QPBO_HOST_OCTAVE)
#include <octave/quit.h>
#elif !defined(QPBO_HOST_MATLAB)
#include "host/interrupt.h"
#endif

namespace qpbo_gateway {

void fail(const char* message) { throw Failure(message); }

namespace {
// A formatted message lives here until keep() below has copied it.
char formatted_text[1024];
thread_local CallContext* running_call = nullptr;
}  // namespace

void fail_format(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(formatted_text, sizeof formatted_text, format, args);
    va_end(args);
    throw Failure(formatted_text);
}

CallContext* current_call() { return running_call; }

bool interrupt_pending() {
#if defined(QPBO_HOST_OCTAVE)
    // Set by Octave's handler of SIGINT; left set, so that Octave goes on to
    // handle the request itself once the call has ended.
    return octave_interrupt_state > 0;
#elif defined(QPBO_HOST_MATLAB)
    return false;  // MATLAB documents no way for a module to ask
#else
    return host_interrupt_pending();
#endif
}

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

// Probing's hard capacity of each instance (see frontend/probe_settings.h); the
// int32 energies solved in 64 bits take the int64 one.
constexpr std::int32_t BIG_INT32 = qpbo_frontend::hard_capacity<std::int32_t>();
constexpr std::int64_t BIG_INT64 = qpbo_frontend::hard_capacity<std::int64_t>();
constexpr double BIG_DOUBLE = qpbo_frontend::hard_capacity<double>();

void dispatch(mxClassID energy_class, bool wide, int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    switch (energy_class) {
        case mxDOUBLE_CLASS:
            // Shown by the host as "Warning: using non-integer energies ...";
            // a caller can silence it by its identifier.
            mexWarnMsgIdAndTxt("qpbo:nonIntegerEnergies",
                               "using non-integer energies removes optimality guarantees!");
            gateway_driver<double, double>(nlhs, plhs, nrhs, prhs, BIG_DOUBLE);
            break;
        case mxINT32_CLASS:
            if (wide) gateway_driver<std::int32_t, std::int64_t>(nlhs, plhs, nrhs, prhs, BIG_INT64);
            else gateway_driver<std::int32_t, std::int32_t>(nlhs, plhs, nrhs, prhs, BIG_INT32);
            break;
        case mxINT64_CLASS:
            gateway_driver<std::int64_t, std::int64_t>(nlhs, plhs, nrhs, prhs, BIG_INT64);
            break;
        default:
            fail("Inputs are of an unsupported type");
    }
}

// The outputs of a driver run that the settings form hands on: what the
// caller asked for, with the report made from the rest.
class DriverOutputs {
public:
    DriverOutputs() = default;
    DriverOutputs(const DriverOutputs&) = delete;
    DriverOutputs& operator=(const DriverOutputs&) = delete;
    ~DriverOutputs() {
        for (mxArray*& a : out)
            if (a) mxDestroyArray(a);
    }
    mxArray* out[2] = {nullptr, nullptr};
    mxArray* take(int k) {
        mxArray* a = out[k];
        out[k] = nullptr;
        return a;
    }
};

// The third output: a double column (see qpbo.m for its rows).
mxArray* report_output(const Inputs& in, const CallContext& call, const std::int32_t* labels,
                       std::size_t count, const std::int32_t* counts, double seconds) {
    const CallReport& r = call.report;
    const double energy = labelling_energy(in, labels, count);
    // Every variable labelled by roof duality alone: the labelling is a
    // global minimum, the best bound there is.
    const double bound = counts[0] == 0 && energy == energy ? energy : r.lower_bound;
    const int after_probe = counts[2];
    const int after_move = r.open_after_move >= 0 ? r.open_after_move : after_probe;
    const double rest = seconds - r.probe_seconds - r.move_seconds;
    const double rows[] = {energy,
                           bound,
                           double(counts[0]),
                           double(after_probe),
                           double(after_move),
                           rest > 0 ? rest : 0,
                           r.probe_seconds,
                           r.move_seconds,
                           r.cut_short ? 1.0 : 0.0,
                           seconds};
    const std::size_t n = sizeof rows / sizeof rows[0];
    mxArray* a = mxCreateDoubleMatrix(n, 1, mxREAL);
    double* d = static_cast<double*>(mxGetData(a));
    for (std::size_t k = 0; k < n; ++k) d[k] = rows[k];
    return a;
}

class CallScope {
public:
    explicit CallScope(CallContext* c) : previous_(running_call) { running_call = c; }
    ~CallScope() { running_call = previous_; }
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

private:
    CallContext* previous_;
};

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
    if (!in.settings) {
        dispatch(energy_class, wide, nlhs, plhs, nrhs, prhs);
        return;
    }

    // The settings form: any output count from 0 to 3; the driver always
    // makes both of its outputs, from which the report is taken.
    CallContext call;
    call.settings = read_run_settings(in.settings);
    if (nlhs < 0 || nlhs > 3) fail("Unexpected number of outputs.");
    const auto start = std::chrono::steady_clock::now();
    DriverOutputs d;
    {
        CallScope scope(&call);
        dispatch(energy_class, wide, 2, d.out, nrhs, prhs);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::int32_t* labels = static_cast<const std::int32_t*>(mxGetData(d.out[0]));
    const std::int32_t* counts = static_cast<const std::int32_t*>(mxGetData(d.out[1]));
    mxArray* report = nlhs == 3
                          ? report_output(in, call, labels, mxGetNumberOfElements(d.out[0]), counts, seconds)
                          : nullptr;
    if (call.settings.verbose)
        mexPrintf("qpbo: %d of %d variables open after the solve, %d after probing; %.2f s in all\n",
                  counts[0], static_cast<int>(mxGetNumberOfElements(d.out[0])), counts[2], seconds);
    plhs[0] = d.take(0);
    if (nlhs >= 2) plhs[1] = d.take(1);
    if (report) plhs[2] = report;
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
