// The inputs of a call: their roles, the form of the options, the shapes of
// the energy inputs and the references of their columns.
//
// Indices in the caller's arrays are 1-based; the solver's are 0-based. Sizes
// from the host are size_t (in every host, whatever its mwSize) and stay so
// until they have been checked to fit the solver's int.
#include <climits>
#include <cmath>
#include <limits>

#include "gateway/gateway.h"

namespace qpbo_gateway {

Inputs inputs_by_role(int nrhs, const mxArray* prhs[]) {
    Inputs in;
    in.U = prhs[0];
    in.PI = prhs[1];
    in.PE = prhs[2];
    if (nrhs >= 5) {
        in.TI = prhs[3];
        in.TE = prhs[4];
    }
    if (nrhs == 4 || nrhs == 6) {
        in.options_input = prhs[nrhs - 1];
        // The form is checked at the entry (options_vector); here only the
        // roles are taken, so an empty cell must not be indexed.
        in.options = in.options_input;
        if (mxIsCell(in.options_input)) {
            const std::size_t n = mxGetNumberOfElements(in.options_input);
            in.options = n > 0 ? mxGetCell(in.options_input, 0) : nullptr;
            if (n == 3 && is_run_settings(mxGetCell(in.options_input, 2)))
                in.settings = mxGetCell(in.options_input, 2);
        }
    }
    return in;
}

const mxArray* options_vector(const mxArray* options_input) {
    const mxArray* options = options_input;
    if (mxIsCell(options_input)) {
        const std::size_t n = mxGetNumberOfElements(options_input);
        const bool with_settings = n == 3 && is_run_settings(mxGetCell(options_input, 2));
        if (n != 1 && n != 2 && !with_settings) fail("options cell array has unexpected size.");
        // An unset element is null in one host and an empty double in the
        // other; neither is an int32 vector.
        options = mxGetCell(options_input, 0);
    }
    if (!options || !mxIsInt32(options)) fail("options should be int32s");
    return options;
}

EnergyShape check_energy_inputs(const Inputs& in) {
    EnergyShape e;
    e.pi_rows = mxGetM(in.PI);
    e.M = mxGetN(in.PI);
    e.K = mxGetN(in.PE);
    if (e.pi_rows != 2 && e.pi_rows != 3) fail("Unexpected dimensions for PI");
    if (e.pi_rows == 2 && e.M != e.K)
        fail("Without explicit indices, PI and PE should have the same number of columns");
    if (mxGetM(in.PE) != 4) fail("Unexpected dimensions for PE");
    if (!mxIsUint32(in.PI)) fail("PI should be uint32s");
    if (mxGetNumberOfElements(in.U) == 1) {
        // A count. Anything that is not a count of variables the solver can
        // hold would reach the solver's preconditions: refuse it here.
        const double v = mxGetScalar(in.U);
        if (!(v >= 0) || !(v < 2147483648.0)) fail("Invalid number of variables in U");
        e.N = static_cast<std::int64_t>(v);
        e.unary = false;
    } else {
        if (mxGetM(in.U) != 2) fail("Unexpected dimensions for U");
        e.N = static_cast<std::int64_t>(mxGetN(in.U) > std::size_t(INT64_MAX) ? INT64_MAX : mxGetN(in.U));
        e.unary = true;
    }
    return e;
}

TripleShape check_triple_inputs(const Inputs& in) {
    TripleShape t;
    t.ti_rows = mxGetM(in.TI);
    t.T = mxGetN(in.TI);
    t.S = mxGetN(in.TE);
    if (t.ti_rows != 3 && t.ti_rows != 4) fail("Unexpected dimensions for TI");
    if (t.ti_rows == 3 && t.T != t.S)
        fail("Without explicit indices, TI and TE should have the same number of columns");
    if (mxGetM(in.TE) != 8) fail("Unexpected dimensions for TE");
    if (!mxIsUint32(in.TI)) fail("TI should be uint32s");
    return t;
}

void check_problem_size(const EnergyShape& e, const TripleShape& t) {
    // Node capacity N + T and edge capacity 6 T + M are the solver's ints.
    const std::uint64_t limit = INT_MAX;
    const std::uint64_t N = static_cast<std::uint64_t>(e.N);
    const std::uint64_t M = e.M, T = t.T;
    if (N > limit || T > limit || M > limit) fail("Problem too large");
    if (N + T > limit || 6 * T + M > limit) fail("Problem too large");
}

Settings read_options(const Inputs& in, std::int64_t N) {
    Settings s;
    s.output_count = static_cast<int>(N);
    if (!in.options) return s;
    const std::size_t k = mxGetNumberOfElements(in.options);
    const std::int32_t* o = static_cast<const std::int32_t*>(mxGetData(in.options));
    if (k >= 1) {
        if (o[0] < 0) fail("Invalid output count in options");
        if (o[0] < N) s.output_count = o[0];
    }
    if (k >= 2) s.improve_mode = o[1];
    if (k >= 3) s.probe_passes = o[2];
    return s;
}

namespace {

// Rows, columns, indices and N all lie below 2^32 here (the sizes have been
// checked): unsigned long holds them on every platform, and its printf
// conversion is the one every C runtime knows.
[[noreturn]] void fail_index(const char* message, const char* array, const std::uint32_t* idx,
                             std::size_t rows, std::size_t c, std::size_t count, std::int64_t N,
                             const char* term) {
    typedef unsigned long U;
    const std::uint32_t* col = idx + rows * c;
    for (std::size_t r = 0; r < count; ++r) {
        if (is_variable(col[r], N)) continue;
        if (N == 0)
            fail_format("%s: %s(%lu,%lu) is %lu; there are no variables (N is 0)", message, array, U(r + 1),
                        U(c + 1), U(col[r]));
        fail_format("%s: %s(%lu,%lu) is %lu; variable indices are 1-based, from 1 to %lu", message, array,
                    U(r + 1), U(c + 1), U(col[r]), U(N));
    }
    for (std::size_t r = 0; r < count; ++r)
        for (std::size_t s = r + 1; s < count; ++s)
            if (col[r] == col[s])
                fail_format("%s: %s(%lu,%lu) and %s(%lu,%lu) are both %lu; %s", message, array, U(r + 1),
                            U(c + 1), array, U(s + 1), U(c + 1), U(col[r]), term);
    fail(message);
}

}  // namespace

void fail_pi_variable(const std::uint32_t* pi, std::size_t rows, std::size_t c, std::int64_t N) {
    fail_index("Column of PI references invalid variable", "PI", pi, rows, c, 2, N,
               "a pairwise term needs two different variables");
}

void fail_ti_variable(const std::uint32_t* ti, std::size_t rows, std::size_t c, std::int64_t N) {
    fail_index("Column of TI references invalid variable", "TI", ti, rows, c, 3, N,
               "a triple term needs three different variables");
}

namespace {

// Energies summed exactly where the class allows it: doubles in double,
// integers in 128 bits, as two words (the energy bound holds each variable,
// not the whole energy, so an int64 energy's sum can pass 64 bits), then
// rounded once into the double reported.
template <typename IN>
struct EnergySum {
    double total = 0;
    void add(const void* data, std::size_t k) {
        total += static_cast<double>(static_cast<const IN*>(data)[k]);
    }
    double value() const { return total; }
};
template <typename IN>
struct IntegerSum {
    std::uint64_t low = 0;  // two's complement: high * 2^64 + low
    std::int64_t high = 0;
    void add(const void* data, std::size_t k) {
        const std::int64_t x = static_cast<std::int64_t>(static_cast<const IN*>(data)[k]);
        const std::uint64_t before = low;
        low += static_cast<std::uint64_t>(x);
        high += (x < 0 ? -1 : 0) + (low < before ? 1 : 0);
    }
    double value() const {
        const bool fits = high == (static_cast<std::int64_t>(low) < 0 ? -1 : 0);
        if (fits) return static_cast<double>(static_cast<std::int64_t>(low));
        return std::ldexp(static_cast<double>(high), 64) + static_cast<double>(low);
    }
};

template <typename SUM>
double energy_of(const Inputs& in, const std::int32_t* x) {
    const EnergyShape e = check_energy_inputs(in);
    SUM sum;
    if (e.unary) {
        const void* U = mxGetData(in.U);
        for (std::size_t v = 0; v < std::size_t(e.N); ++v) sum.add(U, 2 * v + std::size_t(x[v]));
    }
    const std::uint32_t* pi = static_cast<const std::uint32_t*>(mxGetData(in.PI));
    const void* PE = mxGetData(in.PE);
    for (std::size_t c = 0; c < e.M; ++c) {
        const std::size_t a = pi[e.pi_rows * c] - 1u, b = pi[e.pi_rows * c + 1] - 1u;
        sum.add(PE, 4 * pe_column(e, pi, c) + 2 * std::size_t(x[a]) + std::size_t(x[b]));
    }
    if (in.TI) {
        const TripleShape t = check_triple_inputs(in);
        const std::uint32_t* ti = static_cast<const std::uint32_t*>(mxGetData(in.TI));
        const void* TE = mxGetData(in.TE);
        for (std::size_t c = 0; c < t.T; ++c) {
            const std::uint32_t* v = ti + t.ti_rows * c;
            sum.add(TE, 8 * te_column(t, ti, c) + 4 * std::size_t(x[v[0] - 1]) +
                            2 * std::size_t(x[v[1] - 1]) + std::size_t(x[v[2] - 1]));
        }
    }
    return sum.value();
}

}  // namespace

double labelling_energy(const Inputs& in, const std::int32_t* labels, std::size_t count) {
    const double none = std::numeric_limits<double>::quiet_NaN();
    const EnergyShape e = check_energy_inputs(in);
    if (count != std::size_t(e.N)) return none;
    for (std::size_t v = 0; v < count; ++v)
        if (labels[v] != 0 && labels[v] != 1) return none;
    switch (mxGetClassID(in.PE)) {
        case mxDOUBLE_CLASS:
            return energy_of<EnergySum<double>>(in, labels);
        case mxINT32_CLASS:
            return energy_of<IntegerSum<std::int32_t>>(in, labels);
        case mxINT64_CLASS:
            return energy_of<IntegerSum<std::int64_t>>(in, labels);
        default:
            return none;
    }
}

}  // namespace qpbo_gateway
