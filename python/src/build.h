// The one place where an energy from arrays goes into a solver.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "solver/energy_budget.h"
#include "solver/qpbo.h"
#include "tools/energy_budget.h"

namespace qpbo_python {

namespace py = pybind11;

// Raised when the energy does not fit the instance's number type; Python sees
// qpbo.EnergyTooLarge, an OverflowError. For int32 energies minimize then
// tries the int64 instance.
struct EnergyTooLarge {
    std::string message;
};

// Puts the source's energy into the empty solver q, after checking the energy
// bound on the terms (with probing's hard capacity `big` when `probing`).
template <typename REAL, typename SOURCE>
void build_energy(const SOURCE& source, qpbo::QpboSolver<REAL>& q, REAL big, bool probing) {
    qpbo_tools::VariableBudget<REAL> budget(big, probing);
    REAL e[4];
    qpbo::NodeId i = 0, j = 0;
    const std::int64_t n = source.variable_count();
    if (source.has_unary())
        for (std::int64_t v = 0; v < n; ++v) {
            source.unary(v, e);
            budget.unary(static_cast<std::size_t>(v), e[0], e[1]);
        }
    for (std::size_t t = 0; t < source.pairwise_count(); ++t) {
        if (!source.pairwise_variables(t, i, j)) source.invalid_pairwise(t);
        source.pairwise_energy(t, e);
        budget.pairwise(static_cast<std::size_t>(i), static_cast<std::size_t>(j), e);
    }
    if (source.triple_count() > 0) throw py::value_error("triple terms: not available yet");
    if (!budget.fits()) throw EnergyTooLarge{"energies too large for the solver's number type"};

    q.CreateNodes(static_cast<int>(n));
    if (source.has_unary())
        for (std::int64_t v = 0; v < n; ++v) {
            source.unary(v, e);
            q.AddUnary(static_cast<qpbo::NodeId>(v), e[0], e[1]);
        }
    for (std::size_t t = 0; t < source.pairwise_count(); ++t) {
        source.pairwise_variables(t, i, j);
        source.pairwise_energy(t, e);
        q.AddPairwise(i, j, e[0], e[1], e[2], e[3]);
    }
    q.JoinParallelEdges();
}

}  // namespace qpbo_python
