// The energy bound for energies given term by term (the Python package's
// Solver, or any caller that adds terms as they come): the same per-variable
// bound as EnergyPlan's (energy_bound.h),
//
//   8*W(v) + 6*H*D(v) + 2 <= R,
//
// accumulated as terms arrive and checked before each step, with probing's
// hard capacity H only before probing. Terms on one pair are not summed here
// (they stay separate edges until the solver merges them), so the bound is
// taken on each term: never smaller than on their sum, so still sufficient.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "frontend/energy_bound.h"

namespace qpbo_frontend {

template <typename REAL>
class TermBudget {
public:
    typedef Budget<REAL> B;
    typedef typename B::T T;

    void resize(std::size_t n) {
        weight_.resize(n, T(0));
        degree_.resize(n, T(0));
    }
    void unary(std::size_t v, REAL e0, REAL e1) {
        weight_[v] = weight_[v] + T(8) * (magnitude(e0) + magnitude(e1));
    }
    void pairwise(std::size_t i, std::size_t j, const REAL* e) {
        T a = T(0);
        for (int k = 0; k < 4; ++k) a = a + magnitude(e[k]);
        for (std::size_t v : {i, j}) {
            weight_[v] = weight_[v] + T(8) * a;
            degree_[v] = degree_[v] + T(1);
        }
    }
    // The first variable past the bound with hard capacity `hold`, or -1.
    std::int64_t first_over(REAL hold) const {
        const T limit = B::limit() - T(2), h = T(6) * magnitude(hold);
        for (std::size_t v = 0; v < weight_.size(); ++v)
            if (!(weight_[v] + h * degree_[v] <= limit)) return static_cast<std::int64_t>(v);
        return -1;
    }

private:
    static T magnitude(REAL x) { return B::magnitude(typename PairSum<REAL>::S(x)); }

    std::vector<T> weight_;  // 8*W(v)
    std::vector<T> degree_;  // D(v)
};

}  // namespace qpbo_frontend
