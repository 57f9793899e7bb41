// The call's energy: U, PI, PE, TI and TE read as the front ends' common
// source of terms (frontend/build_energy.h), so that the module sums the terms
// on one pair, reduces triple terms and refuses energies too large for the
// instance exactly as qpbo-solve and the Python package do.
//
// Indices in the caller's arrays are 1-based; the source hands the solver's
// 0-based ones. Elements are read in the instance's input type IN and taken
// exactly into REAL (int32 sign-extends into int64).
#include <cmath>

#include "frontend/build_energy.h"
#include "gateway/gateway.h"

namespace qpbo_gateway {

namespace {

template <typename IN>
void check_finite(const mxArray* a) {
    const IN* d = static_cast<const IN*>(mxGetData(a));
    const std::size_t n = mxGetNumberOfElements(a);
    for (std::size_t k = 0; k < n; ++k)
        if (!std::isfinite(d[k])) fail("Energies must be finite");
}

template <typename IN, typename REAL>
class CallSource {
public:
    CallSource(const Inputs& in, const EnergyShape& e, const TripleShape& t)
        : e_(e),
          t_(t),
          U_(e.unary ? mxGetData(in.U) : nullptr),
          pi_(static_cast<const std::uint32_t*>(mxGetData(in.PI))),
          PE_(mxGetData(in.PE)),
          ti_(t.T > 0 ? static_cast<const std::uint32_t*>(mxGetData(in.TI)) : nullptr),
          TE_(t.T > 0 ? mxGetData(in.TE) : nullptr) {}

    std::int64_t variable_count() const { return e_.N; }
    bool has_unary() const { return e_.unary; }
    void unary(std::int64_t v, REAL x[2]) const {
        x[0] = energy_at<IN, REAL>(U_, 2 * std::size_t(v));
        x[1] = energy_at<IN, REAL>(U_, 2 * std::size_t(v) + 1);
    }

    std::size_t pairwise_count() const { return e_.M; }
    bool pairwise_variables(std::size_t c, qpbo::NodeId& i, qpbo::NodeId& j) const {
        if (pe_column(e_, pi_, c) == e_.K || !pi_variables_valid(pi_, e_.pi_rows, c, e_.N)) return false;
        i = static_cast<qpbo::NodeId>(pi_[e_.pi_rows * c] - 1u);
        j = static_cast<qpbo::NodeId>(pi_[e_.pi_rows * c + 1] - 1u);
        return true;
    }
    void pairwise_energy(std::size_t c, REAL x[4]) const {
        const std::size_t p = 4 * pe_column(e_, pi_, c);
        for (std::size_t k = 0; k < 4; ++k) x[k] = energy_at<IN, REAL>(PE_, p + k);
    }
    [[noreturn]] void invalid_pairwise(std::size_t c) const {
        if (pe_column(e_, pi_, c) == e_.K) fail("Column of PI references invalid column of PE");
        fail_pi_variable(pi_, e_.pi_rows, c, e_.N);
    }

    std::size_t triple_count() const { return t_.T; }
    bool triple_variables(std::size_t c, qpbo::NodeId v[3]) const {
        if (te_column(t_, ti_, c) == t_.S || !ti_variables_valid(ti_, t_.ti_rows, c, e_.N)) return false;
        for (std::size_t k = 0; k < 3; ++k) v[k] = static_cast<qpbo::NodeId>(ti_[t_.ti_rows * c + k] - 1u);
        return true;
    }
    void triple_energy(std::size_t c, REAL E[8]) const {
        const std::size_t p = 8 * te_column(t_, ti_, c);
        for (std::size_t k = 0; k < 8; ++k) E[k] = energy_at<IN, REAL>(TE_, p + k);
    }
    [[noreturn]] void invalid_triple(std::size_t c) const {
        if (te_column(t_, ti_, c) == t_.S) fail("Column of TI references invalid column of TE");
        fail_ti_variable(ti_, t_.ti_rows, c, e_.N);
    }

private:
    const EnergyShape& e_;
    const TripleShape& t_;
    const void* U_;
    const std::uint32_t* pi_;
    const void* PE_;
    const std::uint32_t* ti_;
    const void* TE_;
};

}  // namespace

template <typename IN, typename REAL>
void build_energy(qpbo::QpboSolver<REAL>& q, const Inputs& in, const EnergyShape& e, const TripleShape& t,
                  const Settings& s, REAL big) {
    if constexpr (std::is_floating_point<IN>::value) {
        if (e.unary) check_finite<IN>(in.U);
        check_finite<IN>(in.PE);
        if (t.T > 0) check_finite<IN>(in.TE);
    }
    const CallSource<IN, REAL> source(in, e, t);
    const REAL hold = s.probe_passes > 0 ? big : REAL(0);
    const qpbo_frontend::EnergyPlan<REAL, CallSource<IN, REAL>> plan(source, fail, hold);
    if (!plan.check_bound(hold).ok)
        fail("Energies too large for the solver's number type");
    plan.build(q);
    // The constant the solver does not hold, for the lower bound reported,
    // and whether the solver's sums can hold that bound at all.
    if (CallContext* call = current_call()) {
        call->report.reduction_constant = plan.reduction_constant();
        call->report.sums_fit = plan.sums_fit();
    }
}

#define QPBO_GATEWAY_INSTANTIATE(IN, REAL)                                                           \
    template void build_energy<IN, REAL>(qpbo::QpboSolver<REAL>&, const Inputs&, const EnergyShape&, \
                                         const TripleShape&, const Settings&, REAL);
QPBO_GATEWAY_FOR_EACH_INSTANCE(QPBO_GATEWAY_INSTANTIATE)
#undef QPBO_GATEWAY_INSTANTIATE

}  // namespace qpbo_gateway
