// The inputs of a call: their roles, the form of the options, the shapes of
// the energy inputs and the references of their columns.
//
// Indices in the caller's arrays are 1-based; the solver's are 0-based. Sizes
// from the host are size_t (in every host, whatever its mwSize) and stay so
// until they have been checked to fit the solver's int.
#include <climits>
#include <cmath>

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
        if (mxIsCell(in.options_input))
            in.options = mxGetNumberOfElements(in.options_input) > 0 ? mxGetCell(in.options_input, 0) : nullptr;
    }
    return in;
}

const mxArray* options_vector(const mxArray* options_input) {
    const mxArray* options = options_input;
    if (mxIsCell(options_input)) {
        const std::size_t n = mxGetNumberOfElements(options_input);
        if (n != 1 && n != 2) fail("options cell array has unexpected size.");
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

std::size_t pe_column(const EnergyShape& e, const std::uint32_t* pi, std::size_t c) {
    if (e.pi_rows == 2) return c;
    const std::uint32_t v = pi[3 * c + 2];
    return v >= 1 && v <= e.K ? std::size_t(v - 1) : e.K;
}

std::size_t te_column(const TripleShape& t, const std::uint32_t* ti, std::size_t c) {
    if (t.ti_rows == 3) return c;
    const std::uint32_t v = ti[4 * c + 3];
    return v >= 1 && v <= t.S ? std::size_t(v - 1) : t.S;
}

namespace {
bool is_variable(std::uint32_t v, std::int64_t N) { return v >= 1 && std::int64_t(v) <= N; }
}  // namespace

bool pi_variables_valid(const std::uint32_t* pi, std::size_t rows, std::size_t c, std::int64_t N) {
    const std::uint32_t a = pi[rows * c], b = pi[rows * c + 1];
    return is_variable(a, N) && is_variable(b, N) && a != b;
}

bool ti_variables_valid(const std::uint32_t* ti, std::size_t rows, std::size_t c, std::int64_t N) {
    const std::uint32_t a = ti[rows * c], b = ti[rows * c + 1], d = ti[rows * c + 2];
    return is_variable(a, N) && is_variable(b, N) && is_variable(d, N) && a != b && a != d && b != d;
}


}  // namespace qpbo_gateway
