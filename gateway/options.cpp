// Probing, the improvement move and the caller's function, for the reported
// variables that the solve left open.
//
// The mapping from the variables of the call to those of the graph that
// probing leaves: entry m of variable v means variable m / 2 of that graph,
// flipped when m is odd; m = 0 and m = 1 are the labels of fixed variables
// (variable 0 of the smaller graph is a constant labelled 0). Without probing
// every entry is 2 v, so the same code serves both cases.
#include "gateway/gateway.h"
#include "frontend/probe_settings.h"
#include "frontend/move_seed.h"
#include "solver/random.h"

namespace qpbo_gateway {

namespace {

// The caller's function through the host's "feval"; 0 on success, with
// *result holding an array that the module owns.
//
// A failing function must come back here as a failure in every host, so that
// the gateway can release what it holds and give its own message: the
// substitute host returns a negative status; Octave throws the callee's error
// out of mexCallMATLAB, which is caught here and only here; MATLAB returns to
// the module only with the error trapped.
int call_feval(mxArray** result, const mxArray* function, const mxArray* labels) {
    *result = nullptr;
    if (!function) return -1;  // an unset cell element: nothing to call
    mxArray* args[2] = {const_cast<mxArray*>(function), const_cast<mxArray*>(labels)};
#if defined(QPBO_HOST_OCTAVE)
    try {
        return mexCallMATLAB(1, result, 2, args, "feval");
    } catch (...) {
        *result = nullptr;
        return -1;
    }
#elif defined(QPBO_HOST_MATLAB)
    mxArray* trapped = mexCallMATLABWithTrap(1, result, 2, args, "feval");
    if (trapped) {
        mxDestroyArray(trapped);
        *result = nullptr;
        return -1;
    }
    return 0;
#else
    return mexCallMATLAB(1, result, 2, args, "feval");
#endif
}

// (label of the representative + m) mod 2, the remainder taking the sign of
// the dividend: the representative's label, flipped for odd m; m itself for
// the constant variable.
template <typename REAL>
std::int32_t label_through(const qpbo::QpboSolver<REAL>& q, int m) {
    return (q.ReadLabel(m / 2) + m) % 2;
}

}  // namespace

template <typename REAL>
int probe_and_improve(qpbo::QpboSolver<REAL>& q, const Inputs& in, const Settings& s, REAL big,
                      mxArray* first_output, std::int32_t* labels, WorkArray<int>& unlabelled,
                      int unlabelled_count, OwnedArray& callback_result) {
    WorkArray<int> mapping(static_cast<std::size_t>(q.GetNodeNum()));
    for (int v = 0; v < q.GetNodeNum(); ++v) mapping[std::size_t(v)] = 2 * v;
    int countUnlabelAfterProbe = unlabelled_count;

    if (s.probe_passes > 0) {
        q.ProbeAll(mapping.get(), qpbo_frontend::module_probe_options(big, s.probe_passes));
        countUnlabelAfterProbe = 0;
        for (int v = 0; v < s.output_count; ++v) {
            const int m = mapping[std::size_t(v)];
            if (m >= 2) {
                labels[v] = -1;
                unlabelled[std::size_t(countUnlabelAfterProbe++)] = v;
            } else {
                labels[v] = label_through(q, m);
            }
        }
    }

    if (s.improve_mode != 0) {
        WorkArray<int> order(static_cast<std::size_t>(countUnlabelAfterProbe));
        if (s.improve_mode == 2) {
            if (!in.options_input || !mxIsCell(in.options_input) || mxGetNumberOfElements(in.options_input) != 2)
                fail("options requires function name in second cell.");
            const int status = call_feval(callback_result.slot(), mxGetCell(in.options_input, 1), first_output);
            if (status != 0) callback_result.forget();  // nothing of the callee's is ours
            const mxArray* proposed = callback_result.get();
            if (status != 0 || !proposed || !mxIsLogical(proposed) ||
                static_cast<std::size_t>(mxGetNumberOfElements(proposed)) != static_cast<std::size_t>(s.output_count))
                fail("Callback fails or returns an array of unexpected type/size.");
            // Logical elements are one byte, whatever the host's type for them.
            const unsigned char* value = static_cast<const unsigned char*>(mxGetData(proposed));
            for (int t = 0; t < countUnlabelAfterProbe; ++t) {
                const int v = unlabelled[std::size_t(t)];
                const int m = mapping[std::size_t(v)];
                order[std::size_t(t)] = m / 2;
                q.SeedLabel(m / 2, (value[v] != 0 ? 1 : 0) ^ (m & 1));
            }
            callback_result.reset();
        } else {
            for (int t = 0; t < countUnlabelAfterProbe; ++t) {
                const int m = mapping[std::size_t(unlabelled[std::size_t(t)])];
                order[std::size_t(t)] = m / 2;
                q.SeedLabel(m / 2, 0);
            }
        }
        qpbo_frontend::seed_proven_labels(q, mapping.get(), labels, s.output_count);
        // The module's generator, never seeded here: its state carries over
        // from call to call.
        qpbo::shuffle15(order.get(), countUnlabelAfterProbe);
        q.ImproveLabels(countUnlabelAfterProbe, order.get(), nullptr);
        order.reset();
        for (int t = 0; t < countUnlabelAfterProbe; ++t) {
            const int v = unlabelled[std::size_t(t)];
            labels[v] = label_through(q, mapping[std::size_t(v)]);
        }
    }
    mapping.reset();
    return countUnlabelAfterProbe;
}

#define QPBO_GATEWAY_INSTANTIATE_REAL(REAL)                                                                 \
    template int probe_and_improve<REAL>(qpbo::QpboSolver<REAL>&, const Inputs&, const Settings&, REAL,     \
                                         mxArray*, std::int32_t*, WorkArray<int>&, int, OwnedArray&);
QPBO_GATEWAY_FOR_EACH_REAL(QPBO_GATEWAY_INSTANTIATE_REAL)
#undef QPBO_GATEWAY_INSTANTIATE_REAL

}  // namespace qpbo_gateway
