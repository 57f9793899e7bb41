// The per-variable energy bound of the MATLAB module (gateway/energy_bound.cpp,
// which also derives it), for energies that come from elsewhere:
//
//   accepted when  8*W(v) + 6*H*D(v) + 2 <= R  for every variable v,
//
// W(v) the sum of |entries| of the unary and pairwise terms at v, D(v) the
// number of pairwise terms at v, H probing's hard capacity when probing is
// asked for (else 0), and R the limit of the instance's number type.
//
// The arithmetic and the limits are the gateway's (solver/energy_budget.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "solver/energy_budget.h"

namespace qpbo_tools {

// 8*W(v) + 6*H*D(v) accumulated term by term, per variable.
template <typename REAL>
class VariableBudget {
public:
    typedef qpbo::Budget<REAL> B;
    typedef typename B::T T;

    // `big` is probing's hard capacity; it counts only when probing runs.
    VariableBudget(REAL big, bool probing) : hold_(probing ? B::mul(T(6), B::magnitude(big)) : T(0)) {}

    void unary(std::size_t v, REAL e0, REAL e1) {
        T& x = at(v);
        x = B::add(x, B::mul(T(8), B::add(B::magnitude(e0), B::magnitude(e1))));
    }

    void pairwise(std::size_t i, std::size_t j, const REAL e[4]) {
        T a = T(0);
        for (int r = 0; r < 4; ++r) a = B::add(a, B::magnitude(e[r]));
        const T per_end = B::add(B::mul(T(8), a), hold_);
        T& x = at(i);
        x = B::add(x, per_end);
        T& y = at(j);
        y = B::add(y, per_end);
    }

    // Every variable within the bound (a NaN budget is not).
    bool fits() const {
        const T limit = B::limit() - T(2);
        for (const T& x : cost_)
            if (!(x <= limit)) return false;
        return true;
    }

private:
    // Sized by the largest variable seen, not by the header's count: a
    // header may announce far more variables than its terms use.
    T& at(std::size_t v) {
        if (v >= cost_.size()) cost_.resize(v + 1, T(0));
        return cost_[v];
    }

    T hold_;
    std::vector<T> cost_;
};

}  // namespace qpbo_tools
