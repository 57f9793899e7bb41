// The gateway between the host's arrays and the solver: the pieces that the
// entry point (mex_entry.cpp), the driver (driver.cpp) and its phases
// (inputs.cpp, triples.cpp, energy_bound.cpp, options.cpp) share.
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

// PE column (0-based) of pairwise term c, or K when the reference is invalid.
std::size_t pe_column(const EnergyShape& e, const std::uint32_t* pi, std::size_t c);
// TE column (0-based) of triple term c, or S when the reference is invalid.
std::size_t te_column(const TripleShape& t, const std::uint32_t* ti, std::size_t c);
// Whether the variable indices of a PI / TI column are valid for N variables.
bool pi_variables_valid(const std::uint32_t* pi, std::size_t rows, std::size_t c, std::int64_t N);
bool ti_variables_valid(const std::uint32_t* ti, std::size_t rows, std::size_t c, std::int64_t N);

// --------------------------------------------------------- energy handling
// Element of an energy array, read in the instance's input type IN and taken
// exactly into REAL (int32 sign-extends into int64).
template <typename IN, typename REAL>
inline REAL energy_at(const void* data, std::size_t k) {
    return static_cast<REAL>(static_cast<const IN*>(data)[k]);
}

// Creates the N variables and adds the unary and pairwise terms; raises the
// PI column messages as the columns are reached.
template <typename IN, typename REAL>
void add_energy_terms(qpbo::QpboSolver<REAL>& q, const Inputs& in, const EnergyShape& e);

// Terms of one triple term over (i, j, k) after the reduction, in the order
// in which they are added. `has_extra` tells whether the extra variable w is
// made; its unary term and its three pairwise terms (i, w), (j, w), (k, w)
// follow the three pairwise terms among i, j, k.
template <typename REAL>
struct TripleReduction {
    REAL pair[3][4];  // (i, j), (i, k), (j, k): E00, E01, E10, E11
    bool has_extra;
    REAL extra_unary[2];  // E0, E1 of w
    REAL extra_pair[4];   // each of (i, w), (j, w), (k, w)
};
// E holds E000, E001, ..., E111 (row 1 + 4a + 2b + c at index 4a + 2b + c).
template <typename REAL>
TripleReduction<REAL> reduce_triple(const REAL E[8]);

// Adds the triple terms to the solver, extra variables included, then merges
// parallel edges; raises the TI column messages as the columns are reached.
template <typename IN, typename REAL>
void add_triple_terms(qpbo::QpboSolver<REAL>& q, const Inputs& in, const EnergyShape& e,
                      const TripleShape& t);

// Refuses energies that the instance's REAL cannot hold through the whole
// call (see energy_bound.cpp for the bound and its derivation).
template <typename IN, typename REAL>
void check_energy_bound(const Inputs& in, const EnergyShape& e, const TripleShape& t,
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
    M(double, double) M(std::int32_t, std::int32_t) M(std::int32_t, std::int64_t) M(std::int64_t, std::int64_t)
// The solver REAL types the gateway uses.
#define QPBO_GATEWAY_FOR_EACH_REAL(M) M(double) M(std::int32_t) M(std::int64_t)
