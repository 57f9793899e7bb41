// The driver: one call from the checks of its inputs to its outputs, for one
// element type read (IN) and one solver number type (REAL).
//
// Phases, in order: output count; real inputs; U, PI, PE; TI, TE; sizes;
// options; the empty solver; the energy (bound, then unary, pairwise and
// triple terms, those on one pair summed); solve and weak persistencies;
// first output; probing and improvement; release; second output.
//
// Ownership: the objects below are declared in the reverse of the order in
// which a failure must release them (the callback's result last, after the
// solver), and each releases itself when the call fails. The first output
// belongs to the host as soon as it sits in its slot.
#include "gateway/gateway.h"

namespace qpbo_gateway {

template <typename IN, typename REAL>
void gateway_driver(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[], REAL big) {
    if (nlhs < 1 || nlhs > 2) fail("Unexpected number of outputs.");
    const Inputs in = inputs_by_role(nrhs, prhs);
    for (int k = 0; k < nrhs; ++k)
        if (mxIsComplex(prhs[k])) fail("Inputs must be real.");
    if (in.options && mxIsComplex(in.options)) fail("Inputs must be real.");

    const EnergyShape e = check_energy_inputs(in);
    TripleShape t;
    if (in.TI) t = check_triple_inputs(in);
    check_problem_size(e, t);
    const Settings s = read_options(in, e.N);

    OwnedArray callback_result;
    SolverHolder<REAL> solver;
    WorkArray<int> unlabelled;

    // The empty solver first: a count of variables that it cannot hold ends
    // the call here, before the energy bound's work array of one entry per
    // variable is made. No term reaches the solver before the bound is met.
    qpbo::QpboSolver<REAL>& q =
        solver.create(static_cast<int>(e.N + std::int64_t(t.T)), static_cast<int>(6 * t.T + e.M));
    build_energy<IN, REAL>(q, in, e, t, s, big);

    q.Solve();
    q.FindWeakPersistencies();

    plhs[0] = mxCreateNumericMatrix(static_cast<mwSize>(s.output_count), 1, mxINT32_CLASS, mxREAL);
    std::int32_t* labels = static_cast<std::int32_t*>(mxGetData(plhs[0]));
    unlabelled.allocate(static_cast<std::size_t>(s.output_count));
    int unlabelled_count = 0;
    for (int i = 0; i < s.output_count; ++i) {
        labels[i] = q.ReadLabel(i);
        if (labels[i] < 0) unlabelled[std::size_t(unlabelled_count++)] = i;
    }
    int countUnlabelAfterProbe = unlabelled_count;
    if (unlabelled_count != 0)
        countUnlabelAfterProbe = probe_and_improve<REAL>(q, in, s, big, plhs[0], labels, unlabelled,
                                                         unlabelled_count, callback_result);

    unlabelled.reset();
    solver.reset();
    if (nlhs == 2) {
        plhs[1] = mxCreateNumericMatrix(3, 1, mxINT32_CLASS, mxREAL);
        std::int32_t* counts = static_cast<std::int32_t*>(mxGetData(plhs[1]));
        counts[0] = unlabelled_count;
        counts[1] = 0;
        counts[2] = countUnlabelAfterProbe;
    }
}

#define QPBO_GATEWAY_INSTANTIATE(IN, REAL) \
    template void gateway_driver<IN, REAL>(int, mxArray*[], int, const mxArray*[], REAL);
QPBO_GATEWAY_FOR_EACH_INSTANCE(QPBO_GATEWAY_INSTANTIATE)
#undef QPBO_GATEWAY_INSTANTIATE

}  // namespace qpbo_gateway
