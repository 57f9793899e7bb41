// The gateway between the host's arrays and the solver: the pieces that the
// entry point (mex_entry.cpp), the driver (driver.cpp) and its phases
// (inputs.cpp, energy.cpp, options.cpp) share.
//
// Errors. Every failure the gateway detects, every failure the solver reports
// (its ErrorFunction, its fatal exit) and every std::bad_alloc becomes one
// private exception, Failure, that only mexFunction catches. By then every
// resource of the call (solver, work arrays, the callback's result) has been
// released by its owner's destructor; only then is the message raised through
// the host's error exit. Nothing here catches the host's own error exit: it
// never passes through a catch of the gateway, except a failing callback in
// the real hosts (see call_feval in options.cpp).
//
// Inputs are never written: every array of the caller is read through const
// pointers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>

#include "mex.h"
#include "solver/qpbo.h"
#include "solver/scoped_block.h"

namespace qpbo_gateway {

// ------------------------------------------------------------------ failures
class Failure {
public:
    explicit Failure(const char* message) : message_(message) {}
    const char* message() const { return message_; }

private:
    const char* message_;
};

// Raises the text as the call's error and does not return. It is also the
// ErrorFunction of every solver and work array of the call and the solver's
// fatal handler during the call.
[[noreturn]] void fail(const char* message);
// As fail, with a message formatted as by printf (kept in storage of the
// module's own until the host has raised it).
[[noreturn]] void fail_format(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// ------------------------------------------------------------- work storage
// A work array of the call: the solver's owned block, so that exhausted memory
// (real or forced by a test) takes the same road as the solver's: "Not enough
// memory!".
template <typename T>
class WorkArray : public qpbo::ScopedBlock<T> {
public:
    WorkArray() = default;
    explicit WorkArray(std::size_t n) { allocate(n); }
    T* allocate(std::size_t n) { return qpbo::ScopedBlock<T>::allocate(n, fail); }
};

// The call's one solver, in storage from the solver's allocator.
template <typename REAL>
class SolverHolder {
public:
    SolverHolder() = default;
    SolverHolder(const SolverHolder&) = delete;
    SolverHolder& operator=(const SolverHolder&) = delete;
    ~SolverHolder() { reset(); }

    qpbo::QpboSolver<REAL>& create(int node_capacity, int edge_capacity) {
        reset();
        void* storage = qpbo::mem_alloc(sizeof(qpbo::QpboSolver<REAL>));
        if (!storage) fail("Not enough memory!");
        try {
            solver_ = new (storage) qpbo::QpboSolver<REAL>(node_capacity, edge_capacity, fail);
        } catch (const Failure&) {
            // The constructor failed through fail: give back the
            // storage and let the failure go on to mexFunction.
            qpbo::mem_free(storage);
            throw;
        }
        return *solver_;
    }
    void reset() {
        if (!solver_) return;
        solver_->~QpboSolver<REAL>();
        qpbo::mem_free(solver_);
        solver_ = nullptr;
    }
    qpbo::QpboSolver<REAL>* get() { return solver_; }

private:
    qpbo::QpboSolver<REAL>* solver_ = nullptr;
};

// An array that the module owns until it destroys it (the callback's result).
class OwnedArray {
public:
    OwnedArray() = default;
    OwnedArray(const OwnedArray&) = delete;
    OwnedArray& operator=(const OwnedArray&) = delete;
    ~OwnedArray() { reset(); }
    mxArray** slot() { return &array_; }
    mxArray* get() const { return array_; }
    void reset() {
        if (array_) mxDestroyArray(array_);
        array_ = nullptr;
    }
    void forget() { array_ = nullptr; }

private:
    mxArray* array_ = nullptr;
};

// -------------------------------------------------------- the call's inputs
// The inputs by role; TI, TE and options are null when not given.
struct Inputs {
    const mxArray* U = nullptr;
    const mxArray* PI = nullptr;
    const mxArray* PE = nullptr;
    const mxArray* TI = nullptr;
    const mxArray* TE = nullptr;
    const mxArray* options_input = nullptr;  // the last input: vector or cell
    const mxArray* options = nullptr;        // the int32 vector itself
    const mxArray* settings = nullptr;       // the run settings (see below)
};
Inputs inputs_by_role(int nrhs, const mxArray* prhs[]);

// The int32 options vector: the input itself or its cell's first element.
// Checks the cell's size and the vector's class (entry checks).
const mxArray* options_vector(const mxArray* options_input);

// Shapes of U, PI, PE after their checks.
struct EnergyShape {
    std::int64_t N = 0;       // variables
    std::size_t M = 0;        // PI columns: pairwise terms
    std::size_t K = 0;        // PE columns
    std::size_t pi_rows = 2;  // 2 or 3
    bool unary = false;       // U holds energies (2 x N)
};
EnergyShape check_energy_inputs(const Inputs& in);

// Shapes of TI, TE after their checks; T = 0 without triple inputs.
struct TripleShape {
    std::size_t T = 0;        // TI columns: triple terms
    std::size_t S = 0;        // TE columns
    std::size_t ti_rows = 3;  // 3 or 4
};
TripleShape check_triple_inputs(const Inputs& in);

// Both capacities of the solver must fit in the solver's int.
void check_problem_size(const EnergyShape& e, const TripleShape& t);

// What the options ask for.
struct Settings {
    int output_count = 0;  // reported variables
    int improve_mode = 0;
    int probe_passes = 0;
};
Settings read_options(const Inputs& in, std::int64_t N);

// The invalid-variable messages of PI and TI column c (0-based): the old
// text, then the element, its value and what is expected.
[[noreturn]] void fail_pi_variable(const std::uint32_t* pi, std::size_t rows, std::size_t c, std::int64_t N);
[[noreturn]] void fail_ti_variable(const std::uint32_t* ti, std::size_t rows, std::size_t c, std::int64_t N);

// ------------------------------------------------------------ run settings
// A three-element options cell {options, function, settings} whose third
// element is a scalar struct: a form refused before ("options cell array has
// unexpected size."), so that none of the older calls changes meaning. Its
// optional fields: Seed (the move's shuffle and probing's order start from
// it), TimeLimit (seconds for probing and the move; what is proven by then is
// kept), Verbose (progress lines). With it the call may ask for no output or
// for a third one, the report below.
bool is_run_settings(const mxArray* a);
struct RunSettings {
    bool seeded = false;
    unsigned seed = 0;
    double time_limit = -1;  // seconds; negative: none
    bool verbose = false;
};
RunSettings read_run_settings(const mxArray* settings);

// What the third output reports; filled as the call goes.
struct CallReport {
    double lower_bound = std::numeric_limits<double>::quiet_NaN();  // until known
    double reduction_constant = 0;  // what the triple reduction leaves out of the solver's energy
    bool sums_fit = true;           // the solver's 64-bit sums hold the energy (its lower bound)
    int open_after_move = -1;       // 0 once the move has run
    double probe_seconds = 0;
    double move_seconds = 0;
    bool cut_short = false;  // the time limit stopped probing or the move
};

// The settings and report of the running call on this thread; null outside
// the settings form (then every call behaves as before it existed).
struct CallContext {
    RunSettings settings;
    CallReport report;
};
CallContext* current_call();

// Whether the host has a pending interrupt request (Ctrl-C); false where the
// host offers no documented way to tell.
bool interrupt_pending();

// The energy of the first `count` labels for the call's energy, read from its
// inputs (triple terms included); NaN unless count covers every variable and
// each label is 0 or 1.
double labelling_energy(const Inputs& in, const std::int32_t* labels, std::size_t count);

// References of the columns, read at every term of the build: inline.
// PE column (0-based) of pairwise term c, or K when the reference is invalid.
inline std::size_t pe_column(const EnergyShape& e, const std::uint32_t* pi, std::size_t c) {
    if (e.pi_rows == 2) return c;
    const std::uint32_t v = pi[3 * c + 2];
    return v >= 1 && v <= e.K ? std::size_t(v - 1) : e.K;
}
// TE column (0-based) of triple term c, or S when the reference is invalid.
inline std::size_t te_column(const TripleShape& t, const std::uint32_t* ti, std::size_t c) {
    if (t.ti_rows == 3) return c;
    const std::uint32_t v = ti[4 * c + 3];
    return v >= 1 && v <= t.S ? std::size_t(v - 1) : t.S;
}
// 1 <= v <= N in one comparison (v = 0 wraps above every N >= 0).
inline bool is_variable(std::uint32_t v, std::int64_t N) { return std::uint64_t(v) - 1u < std::uint64_t(N); }
// Whether the variable indices of a PI / TI column are valid for N variables.
inline bool pi_variables_valid(const std::uint32_t* pi, std::size_t rows, std::size_t c, std::int64_t N) {
    const std::uint32_t a = pi[rows * c], b = pi[rows * c + 1];
    return is_variable(a, N) && is_variable(b, N) && a != b;
}
inline bool ti_variables_valid(const std::uint32_t* ti, std::size_t rows, std::size_t c, std::int64_t N) {
    const std::uint32_t a = ti[rows * c], b = ti[rows * c + 1], d = ti[rows * c + 2];
    return is_variable(a, N) && is_variable(b, N) && is_variable(d, N) && a != b && a != d && b != d;
}

// --------------------------------------------------------- energy handling
// Element of an energy array, read in the instance's input type IN and taken
// exactly into REAL (int32 sign-extends into int64).
template <typename IN, typename REAL>
inline REAL energy_at(const void* data, std::size_t k) {
    return static_cast<REAL>(static_cast<const IN*>(data)[k]);
}

// Puts the energy into the empty solver: the finite check of floating
// energies, the energy bound (on the terms summed per pair), then the
// variables and terms; raises the PI and TI column messages as the columns
// are reached. Its work arrays are gone when it returns.
template <typename IN, typename REAL>
void build_energy(qpbo::QpboSolver<REAL>& q, const Inputs& in, const EnergyShape& e, const TripleShape& t,
                  const Settings& s, REAL big);

// Probing, the improvement move and the callback, after the first output has
// been filled with the labels of the solve. `unlabelled` holds the
// `unlabelled_count` open variables on entry and those still open after
// probing on return; the result is their number (countUnlabelAfterProbe).
// The callback's result lives in `callback_result`, which the driver owns so
// that it is released after the solver when the call fails.
template <typename REAL>
int probe_and_improve(qpbo::QpboSolver<REAL>& q, const Inputs& in, const Settings& s, REAL big,
                      mxArray* first_output, std::int32_t* labels, WorkArray<int>& unlabelled,
                      int unlabelled_count, OwnedArray& callback_result);

// The driver: the whole call after the entry's checks.
template <typename IN, typename REAL>
void gateway_driver(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[], REAL big);

}  // namespace qpbo_gateway

// The driver's instances: (element type read, solver REAL).
#define QPBO_GATEWAY_FOR_EACH_INSTANCE(M) \
    M(double, double)                     \
    M(std::int32_t, std::int32_t) M(std::int32_t, std::int64_t) M(std::int64_t, std::int64_t)
// The solver REAL types the gateway uses.
#define QPBO_GATEWAY_FOR_EACH_REAL(M) M(double) M(std::int32_t) M(std::int64_t)
