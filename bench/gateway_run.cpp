// The gateway as a contender: one mexFunction call through the substitute
// host on int32 arrays, and in the same process a direct Solve of the same
// pairwise energy, so that building through the gateway can be set against
// the solve's own time.
#include <cstring>

#include "gateway_run.h"
#include "host/host.h"
#include "solver/qpbo.h"

namespace bench {

bool gateway_available() { return true; }

namespace {

std::int64_t triple_energy(const Energy& e, const std::vector<int>& x) {
    std::int64_t s = energy_of(e, x);
    for (const Triple& t : e.triples)
        s += t.E[4 * x[std::size_t(t.v[0])] + 2 * x[std::size_t(t.v[1])] + x[std::size_t(t.v[2])]];
    return s;
}

}  // namespace

RunResult run_gateway(const Energy& e) {
    RunResult r;
    const mwSize n = mwSize(e.n), m = e.terms.size(), T = e.triples.size();
    // The caller's arrays, made before the clock starts.
    host::Array U = host::make(mxINT32_CLASS, {2, n});
    host::Array PI = host::make(mxUINT32_CLASS, {2, m});
    host::Array PE = host::make(mxINT32_CLASS, {4, m});
    {
        std::int32_t* u = static_cast<std::int32_t*>(mxGetData(U.get()));
        for (mwSize v = 0; v < n; ++v) u[2 * v + 1] = e.unary[v];
        std::uint32_t* pi = static_cast<std::uint32_t*>(mxGetData(PI.get()));
        std::int32_t* pe = static_cast<std::int32_t*>(mxGetData(PE.get()));
        for (mwSize k = 0; k < m; ++k) {
            const Term& t = e.terms[k];
            pi[2 * k] = std::uint32_t(t.i) + 1;
            pi[2 * k + 1] = std::uint32_t(t.j) + 1;
            const std::int32_t E[4] = {t.nonsub ? t.cij : 0, t.nonsub ? 0 : t.cij, t.nonsub ? 0 : t.cji,
                                       t.nonsub ? t.cji : 0};
            std::memcpy(pe + 4 * k, E, sizeof E);
        }
    }
    host::Array TI, TE;
    std::vector<const mxArray*> in = {U.get(), PI.get(), PE.get()};
    if (T) {
        TI = host::make(mxUINT32_CLASS, {3, T});
        TE = host::make(mxINT32_CLASS, {8, T});
        std::uint32_t* ti = static_cast<std::uint32_t*>(mxGetData(TI.get()));
        std::int32_t* te = static_cast<std::int32_t*>(mxGetData(TE.get()));
        for (mwSize k = 0; k < T; ++k) {
            for (int a = 0; a < 3; ++a) ti[3 * k + mwSize(a)] = std::uint32_t(e.triples[k].v[a]) + 1;
            std::memcpy(te + 8 * k, e.triples[k].E, sizeof e.triples[k].E);
        }
        in.push_back(TI.get());
        in.push_back(TE.get());
    }

    mxArray* out[2] = {nullptr, nullptr};
    const std::int64_t rss0 = reset_peak();
    const double t0 = now_s();
    try {
        mexFunction(2, out, int(in.size()), in.data());
    } catch (...) {
        r.extra[3] = -1;
        return r;
    }
    const double call_s = now_s() - t0;
    r.hwm_delta = peak_bytes() - rss0;

    const std::int32_t* labels = static_cast<const std::int32_t*>(mxGetData(out[0]));
    const std::int32_t* counts = static_cast<const std::int32_t*>(mxGetData(out[1]));
    std::vector<int> x(n);
    std::int64_t open = 0;
    for (mwSize v = 0; v < n; ++v) {
        open += labels[v] < 0;
        x[v] = labels[v] > 0 ? 1 : 0;
    }
    r.extra[0] = counts[0];
    r.extra[1] = std::int64_t(n);
    r.extra[3] = open == counts[0] ? 0 : 1;
    r.value = T ? triple_energy(e, x) : energy_of(e, x);

    if (!T) {
        // The same energy through the solver's interface: its Solve is the
        // solve inside the call, and its labels must be the call's.
        qpbo::QpboSolver<std::int32_t> q(e.n, int(m));
        q.CreateNodes(e.n);
        for (int v = 0; v < e.n; ++v) q.AddUnary(v, 0, e.unary[std::size_t(v)]);
        for (const Term& t : e.terms)
            if (t.nonsub) q.AddPairwise(t.i, t.j, t.cij, 0, 0, t.cji);
            else q.AddPairwise(t.i, t.j, 0, t.cij, t.cji, 0);
        const double s0 = now_s();
        q.Solve();
        r.solve_s = now_s() - s0;
        q.FindWeakPersistencies();
        for (int v = 0; v < e.n; ++v)
            if (q.ReadLabel(v) != labels[v]) r.extra[3] = 1;
        r.build_s = call_s - r.solve_s;
    } else {
        r.build_s = call_s;  // no separate solve time for the reduced energy
    }
    mxDestroyArray(out[0]);
    mxDestroyArray(out[1]);
    return r;
}

}  // namespace bench
