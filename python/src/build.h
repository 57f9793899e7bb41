// The one place where an energy from arrays goes into a solver: the front
// ends' shared pipeline (terms on one pair summed, triple terms reduced, the
// energy bound checked on the sums).
#pragma once

#include <cstdint>
#include <new>
#include <string>

#include "frontend/build_energy.h"
#include "solver/qpbo.h"

namespace qpbo_python {

// Raised when the energy does not fit the instance's number type; Python sees
// qpbo.EnergyTooLarge, an OverflowError. For int32 energies minimize then
// tries the int64 instance.
struct EnergyTooLarge {
    std::string message;
};

[[noreturn]] inline void energy_too_large(const std::string& where) {
    throw EnergyTooLarge{"energies too large for the solver's number type at " + where +
                         " (the bound 8*W(v) + 6*H*D(v) + 2 <= R on the terms at a variable)"};
}

inline void plan_out_of_memory(const char*) { throw std::bad_alloc(); }

// Puts the source's energy into the empty solver q, after checking the energy
// bound (with probing's hard capacity `big` when `probing`). Returns the
// energy's magnitude for the solver's sums where they may wrap (int64), else 0.
template <typename REAL, typename SOURCE>
long double build_energy(const SOURCE& source, qpbo::QpboSolver<REAL>& q, REAL big, bool probing) {
    const REAL hold = probing ? big : REAL(0);
    const qpbo_frontend::EnergyPlan<REAL, SOURCE> plan(source, plan_out_of_memory, hold);
    const qpbo_frontend::BoundCheck r = plan.check_bound(hold);
    if (!r.ok)
        energy_too_large(r.triple >= 0 ? "triple term " + std::to_string(r.triple)
                                       : "variable " + std::to_string(r.variable));
    plan.build(q);
    return qpbo_frontend::sums_may_wrap<REAL>() ? plan.magnitude() : 0;
}

}  // namespace qpbo_python
