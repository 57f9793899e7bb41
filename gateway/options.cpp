// Probing, the improvement move and the caller's function, for the reported
// variables that the solve left open; the run settings that reach them (seed,
// time limit, progress lines) and the interrupt check between their steps.
//
// The mapping from the variables of the call to those of the graph that
// probing leaves: entry m of variable v means variable m / 2 of that graph,
// flipped when m is odd; m = 0 and m = 1 are the labels of fixed variables
// (variable 0 of the smaller graph is a constant labelled 0). Without probing
// every entry is 2 v, so the same code serves both cases.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>

#include "frontend/move_seed.h"
#include "frontend/probe_settings.h"
#include "frontend/run_control.h"
#include "gateway/gateway.h"
#include "solver/random.h"

namespace qpbo_gateway {

namespace {

// The caller's function through the host's "feval"; 0 on success, with
// *result holding an array that the module owns. On failure `why` receives
// the callee's own message when the host tells it (else it is left empty).
//
// A failing function must come back here as a failure in every host, so that
// the gateway can release what it holds and give its own message: the
// substitute host returns a negative status and tells the message through
// "lasterr"; Octave throws the callee's error out of mexCallMATLAB, which is
// caught here and only here; MATLAB returns to the module only with the error
// trapped, as an exception object whose "message" property holds the text.
void copy_text(char* why, std::size_t size, const char* text) {
    if (!text) return;
    std::strncpy(why, text, size - 1);
    why[size - 1] = '\0';
}

#if !defined(QPBO_HOST_OCTAVE)
// The text of a char array that the module owns, then the array destroyed.
void take_text(char* why, std::size_t size, mxArray* text) {
    if (!text) return;
    if (mxGetClassID(text) == mxCHAR_CLASS) {
        char* s = mxArrayToString(text);
        copy_text(why, size, s);
        mxFree(s);
    }
    mxDestroyArray(text);
}
#endif

int call_feval(mxArray** result, const mxArray* function, const mxArray* labels, char* why,
               std::size_t size) {
    *result = nullptr;
    why[0] = '\0';
    if (!function) {  // an unset cell element: nothing to call
        copy_text(why, size, "The function element of the options cell is unset.");
        return -1;
    }
    mxArray* args[2] = {const_cast<mxArray*>(function), const_cast<mxArray*>(labels)};
#if defined(QPBO_HOST_OCTAVE)
    try {
        return mexCallMATLAB(1, result, 2, args, "feval");
    } catch (const std::exception& e) {
        copy_text(why, size, e.what());
        *result = nullptr;
        return -1;
    } catch (...) {
        *result = nullptr;
        return -1;
    }
#elif defined(QPBO_HOST_MATLAB)
    mxArray* trapped = mexCallMATLABWithTrap(1, result, 2, args, "feval");
    if (trapped) {
        take_text(why, size, mxGetProperty(trapped, 0, "message"));
        mxDestroyArray(trapped);
        *result = nullptr;
        return -1;
    }
    return 0;
#else
    const int status = mexCallMATLAB(1, result, 2, args, "feval");
    if (status != 0) {
        mxArray* text = nullptr;
        if (mexCallMATLAB(1, &text, 0, nullptr, "lasterr") == 0) take_text(why, size, text);
    }
    return status;
#endif
}

// What the callback returned, when it is not what the move needs.
void describe_result(char* why, std::size_t size, const mxArray* proposed, int expected) {
    if (!proposed) {
        std::snprintf(why, size, "It returned no value; expected a logical array of %d elements.", expected);
        return;
    }
    const char* name = "numeric";
    switch (mxGetClassID(proposed)) {
        case mxLOGICAL_CLASS:
            name = "logical";
            break;
        case mxDOUBLE_CLASS:
            name = "double";
            break;
        case mxSINGLE_CLASS:
            name = "single";
            break;
        case mxCHAR_CLASS:
            name = "char";
            break;
        case mxCELL_CLASS:
            name = "cell";
            break;
        case mxSTRUCT_CLASS:
            name = "struct";
            break;
        case mxINT8_CLASS:
            name = "int8";
            break;
        case mxUINT8_CLASS:
            name = "uint8";
            break;
        case mxINT16_CLASS:
            name = "int16";
            break;
        case mxUINT16_CLASS:
            name = "uint16";
            break;
        case mxINT32_CLASS:
            name = "int32";
            break;
        case mxUINT32_CLASS:
            name = "uint32";
            break;
        case mxINT64_CLASS:
            name = "int64";
            break;
        case mxUINT64_CLASS:
            name = "uint64";
            break;
        case mxFUNCTION_CLASS:
            name = "function handle";
            break;
        default:
            break;
    }
    // The count through double: no size_t conversion is known to every C runtime.
    std::snprintf(
        why, size,
        "It returned an array of class %s with %.0f elements; expected a logical array of %d elements.", name,
        static_cast<double>(mxGetNumberOfElements(proposed)), expected);
}

// ------------------------------------------------------------- run control
bool host_interrupted(void*) { return interrupt_pending(); }

// The call's time limit and interrupt check (the front ends' RunControl,
// active for the scope), its seed, and its progress lines.
class CallControl {
public:
    explicit CallControl(const CallContext* call)
        : settings_(call ? call->settings : RunSettings()),
          control_(settings_.time_limit, interrupt_checks_possible() ? host_interrupted : nullptr),
          scope_(control_),
          start_(std::chrono::steady_clock::now()),
          last_line_(start_),
          previous_(active_) {
        active_ = this;
    }
    ~CallControl() { active_ = previous_; }
    CallControl(const CallControl&) = delete;
    CallControl& operator=(const CallControl&) = delete;

    bool should_stop() { return control_.should_stop(); }
    bool cut_short() const { return control_.timed_out(); }
    bool interrupted() const { return control_.interrupt_seen(); }
    // Whether the move is to be taken in steps (a check between steps).
    bool checks() const { return settings_.time_limit >= 0 || interrupt_checks_possible(); }
    bool verbose() const { return settings_.verbose; }
    double seconds() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }

    template <typename REAL>
    typename qpbo::QpboSolver<REAL>::ProbeOptions probe_options(REAL big, int passes) const {
        typename qpbo::QpboSolver<REAL>::ProbeOptions o =
            qpbo_frontend::controlled_probe_options(big, passes, settings_.seeded ? settings_.seed : 0u);
        if (settings_.verbose) o.progress_callback = &CallControl::probe_progress;
        return o;
    }
    // The move's visiting order: from the call's seed when it gives one,
    // else from the state that earlier calls left in the module's generator.
    void shuffle(int* order, int count) const {
        if (settings_.seeded) qpbo_frontend::seeded_shuffle(order, count, settings_.seed);
        else qpbo::shuffle15(order, count);
    }
    // A progress line at most once a second.
    void progress(const char* step, int open) {
        if (!settings_.verbose) return;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_line_ < std::chrono::seconds(1)) return;
        last_line_ = now;
        mexPrintf("qpbo: %s, %d open (%.1f s)\n", step, open, seconds());
    }

private:
    static bool probe_progress(int unlabelled) {
        if (active_) active_->progress("probing", unlabelled);
        return qpbo_frontend::RunControl::probe_progress(unlabelled);
    }
    static bool interrupt_checks_possible() {
#if defined(QPBO_HOST_MATLAB)
        return false;
#else
        return true;
#endif
    }
    static thread_local CallControl* active_;
    RunSettings settings_;
    qpbo_frontend::RunControl control_;
    qpbo_frontend::ScopedRunControl scope_;
    std::chrono::steady_clock::time_point start_, last_line_;
    CallControl* previous_;
};
thread_local CallControl* CallControl::active_ = nullptr;

[[noreturn]] void fail_interrupted() {
    fail(
        "Interrupted (Ctrl-C) during probing or the improvement move; everything the call held is released.");
}

// The move in steps of at least `step` variables, with a check before each
// step; every step keeps the labels of the ones before as its seeds, so the
// result is a complete labelling never above the seed's energy however early
// it stops. A check that stops before the first step still runs the move over
// no variable, which completes the labelling from the seeds.
template <typename REAL>
void improve_in_steps(qpbo::QpboSolver<REAL>& q, int count, const int* order, CallControl& control) {
    const int step = count / 32 > 4096 ? count / 32 : 4096;
    if (!control.checks() || count <= step) {
        if (control.checks() && control.should_stop()) count = 0;
        q.ImproveLabels(count, order, nullptr);
        return;
    }
    int done = 0;
    while (done < count) {
        if (control.should_stop()) {
            if (done == 0) q.ImproveLabels(0, order, nullptr);
            return;
        }
        const int n = count - done < step ? count - done : step;
        q.ImproveLabels(n, order + done, nullptr);
        done += n;
        control.progress("improvement move", count - done);
    }
}

// (label of the representative + m) mod 2, the remainder taking the sign of
// the dividend: the representative's label, flipped for odd m; m itself for
// the constant variable.
template <typename REAL>
std::int32_t label_through(const qpbo::QpboSolver<REAL>& q, int m) {
    return (q.ReadLabel(m / 2) + m) % 2;
}

}  // namespace

namespace {

// Probing; returns how many reported variables it leaves open, listed in
// `unlabelled`, and gives the others their labels.
template <typename REAL>
int probe_step(qpbo::QpboSolver<REAL>& q, const Settings& s, REAL big, WorkArray<int>& mapping,
               std::int32_t* labels, WorkArray<int>& unlabelled, CallContext* call, CallControl& control) {
    const double t0 = control.seconds();
    q.ProbeAll(mapping.get(), control.probe_options(big, s.probe_passes));
    if (control.interrupted()) fail_interrupted();
    int open = 0;
    for (int v = 0; v < s.output_count; ++v) {
        const int m = mapping[std::size_t(v)];
        if (m >= 2) {
            labels[v] = -1;
            unlabelled[std::size_t(open++)] = v;
        } else {
            labels[v] = label_through(q, m);
        }
    }
    if (call) call->report.probe_seconds = control.seconds() - t0;
    if (control.verbose())
        mexPrintf("qpbo: probing done, %d of %d open (%.2f s%s)\n", open, s.output_count,
                  control.seconds() - t0, control.cut_short() ? ", cut short by the time limit" : "");
    return open;
}

// The move's seed of the open variables from the caller's function (mode 2):
// its logical result, one element per reported variable.
template <typename REAL>
void seed_from_callback(qpbo::QpboSolver<REAL>& q, const Inputs& in, const Settings& s, mxArray* first_output,
                        const WorkArray<int>& unlabelled, int open, const WorkArray<int>& mapping, int* order,
                        OwnedArray& callback_result) {
    const std::size_t cells = in.options_input && mxIsCell(in.options_input)
                                  ? static_cast<std::size_t>(mxGetNumberOfElements(in.options_input))
                                  : 0;
    if (cells != 2 && !(cells == 3 && in.settings)) fail("options requires function name in second cell.");
    char why[768];
    const int status =
        call_feval(callback_result.slot(), mxGetCell(in.options_input, 1), first_output, why, sizeof why);
    if (status != 0) callback_result.forget();  // nothing of the callee's is ours
    const mxArray* proposed = callback_result.get();
    const bool usable =
        status == 0 && proposed && mxIsLogical(proposed) &&
        static_cast<std::size_t>(mxGetNumberOfElements(proposed)) == static_cast<std::size_t>(s.output_count);
    if (!usable) {
        if (status == 0) describe_result(why, sizeof why, proposed, s.output_count);
        if (why[0]) fail_format("Callback fails or returns an array of unexpected type/size. %s", why);
        fail("Callback fails or returns an array of unexpected type/size.");
    }
    // Logical elements are one byte, whatever the host's type for them.
    const unsigned char* value = static_cast<const unsigned char*>(mxGetData(proposed));
    for (int t = 0; t < open; ++t) {
        const int v = unlabelled[std::size_t(t)];
        const int m = mapping[std::size_t(v)];
        order[t] = m / 2;
        q.SeedLabel(m / 2, (value[v] != 0 ? 1 : 0) ^ (m & 1));
    }
    callback_result.reset();
}

// The improvement move over the `open` variables of `unlabelled`, from the
// caller's proposal (mode 2) or from zeros, the proven labels kept.
template <typename REAL>
void move_step(qpbo::QpboSolver<REAL>& q, const Inputs& in, const Settings& s, mxArray* first_output,
               std::int32_t* labels, const WorkArray<int>& unlabelled, int open,
               const WorkArray<int>& mapping, OwnedArray& callback_result, CallContext* call,
               CallControl& control) {
    const double t0 = control.seconds();
    WorkArray<int> order(static_cast<std::size_t>(open));
    if (s.improve_mode == 2) {
        seed_from_callback(q, in, s, first_output, unlabelled, open, mapping, order.get(), callback_result);
    } else {
        for (int t = 0; t < open; ++t) {
            const int m = mapping[std::size_t(unlabelled[std::size_t(t)])];
            order[std::size_t(t)] = m / 2;
            q.SeedLabel(m / 2, 0);
        }
    }
    qpbo_frontend::seed_proven_labels(q, mapping.get(), labels, s.output_count);
    // Without a seed the module's generator is never seeded here: its
    // state carries over from call to call.
    control.shuffle(order.get(), open);
    improve_in_steps(q, open, order.get(), control);
    if (control.interrupted()) fail_interrupted();
    order.reset();
    for (int t = 0; t < open; ++t) {
        const int v = unlabelled[std::size_t(t)];
        labels[v] = label_through(q, mapping[std::size_t(v)]);
    }
    if (call) {
        call->report.move_seconds = control.seconds() - t0;
        call->report.open_after_move = 0;
    }
    if (control.verbose())
        mexPrintf("qpbo: improvement move done over %d variables (%.2f s%s)\n", open, control.seconds() - t0,
                  control.cut_short() ? ", cut short by the time limit" : "");
}

}  // namespace

template <typename REAL>
int probe_and_improve(qpbo::QpboSolver<REAL>& q, const Inputs& in, const Settings& s, REAL big,
                      mxArray* first_output, std::int32_t* labels, WorkArray<int>& unlabelled,
                      int unlabelled_count, OwnedArray& callback_result) {
    CallContext* call = current_call();
    // The roof-duality bound of the energy in the solver, before probing
    // rebuilds it; the reduction's constant makes it the caller's energy.
    // NaN where the solver's 64-bit sum of it would wrap.
    if (call && call->report.sums_fit)
        call->report.lower_bound =
            static_cast<double>(q.TwiceLowerBound()) / 2 + call->report.reduction_constant;
    CallControl control(call);
    WorkArray<int> mapping(static_cast<std::size_t>(q.GetNodeNum()));
    for (int v = 0; v < q.GetNodeNum(); ++v) mapping[std::size_t(v)] = 2 * v;
    int countUnlabelAfterProbe = unlabelled_count;
    if (s.probe_passes > 0)
        countUnlabelAfterProbe = probe_step(q, s, big, mapping, labels, unlabelled, call, control);
    if (s.improve_mode != 0)
        move_step(q, in, s, first_output, labels, unlabelled, countUnlabelAfterProbe, mapping,
                  callback_result, call, control);
    if (call) call->report.cut_short = control.cut_short();
    mapping.reset();
    return countUnlabelAfterProbe;
}

bool is_run_settings(const mxArray* a) { return a && mxIsStruct(a) && mxGetNumberOfElements(a) == 1; }

namespace {

// A real numeric or logical scalar's value, or NaN for anything else.
double scalar_field(const mxArray* settings, const char* name, bool& given) {
    const mxArray* f = mxGetField(settings, 0, name);
    given = f != nullptr;
    if (!f) return 0;
    const mxClassID c = mxGetClassID(f);
    const bool numeric = c == mxLOGICAL_CLASS || (c >= mxDOUBLE_CLASS && c <= mxUINT64_CLASS);
    if (!numeric || mxIsComplex(f) || mxGetNumberOfElements(f) != 1) return std::nan("");
    return mxGetScalar(f);
}

}  // namespace

RunSettings read_run_settings(const mxArray* settings) {
    static const char* const known[] = {"Seed", "TimeLimit", "Verbose"};
    const int fields = mxGetNumberOfFields(settings);
    for (int k = 0; k < fields; ++k) {
        const char* name = mxGetFieldNameByNumber(settings, k);
        bool ok = false;
        for (const char* n : known) ok = ok || (name && std::strcmp(name, n) == 0);
        if (!ok)
            fail_format("options settings: unknown field '%s'; the fields are Seed, TimeLimit and Verbose",
                        name ? name : "");
    }
    RunSettings r;
    bool given = false;
    const double seed = scalar_field(settings, "Seed", given);
    if (given) {
        if (!(seed >= 0 && seed <= 4294967295.0 && seed == std::floor(seed)))
            fail("options settings: Seed must be an integer from 0 to 4294967295");
        r.seeded = true;
        r.seed = static_cast<unsigned>(seed);
    }
    const double limit = scalar_field(settings, "TimeLimit", given);
    if (given) {
        if (!(limit >= 0))
            fail("options settings: TimeLimit must be a number of seconds, 0 or more (Inf: none)");
        r.time_limit = limit;
    }
    const double verbose = scalar_field(settings, "Verbose", given);
    if (given) {
        if (verbose != verbose) fail("options settings: Verbose must be true or false");
        r.verbose = verbose != 0;
    }
    return r;
}

#define QPBO_GATEWAY_INSTANTIATE_REAL(REAL)                                                             \
    template int probe_and_improve<REAL>(qpbo::QpboSolver<REAL>&, const Inputs&, const Settings&, REAL, \
                                         mxArray*, std::int32_t*, WorkArray<int>&, int, OwnedArray&);
QPBO_GATEWAY_FOR_EACH_REAL(QPBO_GATEWAY_INSTANTIATE_REAL)
#undef QPBO_GATEWAY_INSTANTIATE_REAL

}  // namespace qpbo_gateway
