// The energy bound of every front end: energies that an instance's number
// type cannot hold through the whole call are refused before any term reaches
// the solver. The integer instances compute without overflow checks, and
// signed overflow would turn capacities into garbage (or worse, keep the
// max-flow from ending); a floating value that is not finite does the same.
//
// The bound is taken on the energy as it reaches the graph: every pairwise
// term on the same pair of variables summed into one (build_energy.h), the
// triple terms reduced (triple_reduction.h). Per variable v, in arithmetic
// wider than REAL:
//
//   a(t)  = sum of |entries| of a term t (2 for a unary term, 4 for a
//           pairwise one);
//   W(v)  = sum of a(t) over the unary and pairwise terms at v: one per
//           distinct pair, and for a triple term with an extra variable w
//           its term (v, w);
//   D(v)  = number of pairwise terms at v, counted the same way;
//   H     = probing's hard capacity, only when probing is asked for
//           (otherwise H = 0);
//
//   accepted when  8*W(v) + 6*H*D(v) + 2 <= R  for every variable,
//
// with R the largest REAL for the integer instances and half the largest
// value (2^1023 for double) for the floating ones, leaving room for the
// rounding of the sums. A triple term whose entries sum to S8 in magnitude
// needs 32*S8 + 18*H + 2 <= R besides: its extra variable carries at most
// 4*S8 (its unary term and its three pairwise terms), and every value the
// reduction forms is a sum of at most eight entries.
//
// Why it suffices. Let Phi(v) = |tr_cap(v)| + sum, over the edges at v, of
// the residual capacities of both arcs of the edge.
//  1. Encoding a term: every intermediate value (E00+E11, E01+E10, the
//     differences of two entries, (E01-E00)+(E10-E11)) is at most a(t); a
//     unary term adds |E1-E0| <= a(t) to tr_cap(v); a pairwise term adds a
//     difference of two entries to tr_cap at each end and arc capacities
//     summing to at most a(t). So Phi(v) <= 2*W(v) once the terms are in.
//  2. Merging parallel edges (which a caller of the solver may still do)
//     re-expresses the same terms on one edge; turning a negative arc
//     capacity over moves at most that edge's capacity sum into the terminal
//     capacities of its two ends: Phi(v) <= 4*W(v).
//  3. The max-flow only lowers |tr_cap| and moves capacity between the two
//     arcs of an edge: Phi(v) never grows, and every value it computes is a
//     minimum or a difference of such values. The second copy of the graph
//     mirrors the values: Phi(v') = Phi(v).
//  4. The improvement move adds a fixing term F to tr_cap(v) once per
//     variable, F strictly above every flow that can reach v: for the
//     integer instances F = flow_bound(v) + 1 <= Phi(v) + 1; for doubles,
//     where the + 1 alone is lost in rounding beyond 2^53 and flow_bound's
//     own sums may fall short, F = 2*flow_bound(v) + 1 <= 2*Phi(v) + 1. So
//     |tr_cap(v)| <= Phi(v) + F: 2*Phi(v) + 1, or 3*Phi(v) + 1 for doubles.
//  5. Probing holds v with C above max(flow_bound(v), flow_bound(v')) in the
//     same way (C <= Phi(v) + 1, or <= 2*Phi(v) + 1 for doubles), adding C,
//     -C, -C and C in turn (2C itself is never formed). The max-flow runs in
//     between lower |tr_cap(v)| and take out at most the capacity of v's arcs,
//     so every value stays within Phi(v) + C: 2*Phi(v) + 1, or 3*Phi(v) + 1
//     for doubles. Implications written onto an existing edge add at most
//     3*H to its capacity sum (for doubles a top-up adds up to
//     2*flow_bound + 1 instead of H, at most twice Phi at an end of the
//     edge: a factor, like those above, that 2^1023 leaves room for), so
//     Phi(v) <= 4*W(v) + 3*H*D(v) and the values
//     stay within 8*W(v) + 6*H*D(v) + 2 <= R for the integer instances, and
//     within 12*W(v) + 9*H*D(v) + 1 <= 1.5 * 2^1023 for doubles: below the
//     largest double (almost 2^1024) by about 2^1022, far more than the
//     rounding of the sums (relative 2^-53 at each step) can add.
// Not covered, because no bound per variable can cover them: probing's merges
// (a merged variable carries the capacities of its whole group), implication
// edges added between variables without a common term, the loads an earlier
// probe's holds leave (up to twice what the edits made them), and later
// passes on the contracted graph (which carries the residual capacities of
// both copies, twice the scale). For the integer instances the solver guards
// those itself (solver/headroom.h): it measures loads in wider arithmetic,
// leaves out merges and implications that would pass its headroom, skips
// holds that would, stops before a later pass that has none, and ends with
// "Probe can't fix nodes - overflow likely." only when a contraction cannot
// be built. Doubles are not guarded at run time: what keeps them finite is
// the distance between the magnitudes of real energies (10^80 is about
// 2^266) and 2^1023. The solver's constant energy is a sum over all terms,
// not per variable; it wraps around and plays no part in the labels.
//
// What it lets through: int32 entries up to 10^5 with 26 pairwise terms at a
// variable give 8*W + 6*H*D = 8*26*4*10^5 + 6*2^20*26 < 2.5*10^8, well below
// 2^31 - 1, probing included; double entries up to 10^80 are far from 2^1023.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "solver/headroom.h"
#include "solver/qpbo.h"

namespace qpbo_frontend {

// Sums of the entries of the terms on one pair, exact where REAL is an
// integer: int32 entries in 64 bits; int64 entries in 64 bits, a sum that
// leaves them refused as too large; floating entries in double.
template <typename REAL, bool = std::is_integral<REAL>::value>
struct PairSum {
    typedef double S;
    static bool add(S& acc, REAL x) {
        acc += static_cast<double>(x);
        return true;
    }
};
template <typename REAL>
struct PairSum<REAL, true> {
    static_assert(sizeof(REAL) <= sizeof(std::int64_t), "integer instances of at most 64 bits");
    typedef std::int64_t S;
    static bool add(S& acc, REAL x) {
        const S y = static_cast<S>(x);
        if ((y > 0 && acc > std::numeric_limits<S>::max() - y) ||
            (y < 0 && acc < std::numeric_limits<S>::min() - y))
            return false;
        acc += y;
        return true;
    }
};

// The arithmetic the bound is computed in, wider than REAL: the solver's
// saturating unsigned 64 bits for the integer instances; double for the
// floating ones (overflowing to infinity, which no limit admits; a NaN fails
// every comparison).
template <typename REAL, bool = std::is_integral<REAL>::value>
struct Budget {
    typedef double T;
    static T limit() { return std::ldexp(1.0, std::numeric_limits<REAL>::max_exponent - 1); }
    static T magnitude(double x) { return std::fabs(x); }
};
template <typename REAL>
struct Budget<REAL, true> {
    typedef qpbo::SaturatingU64 T;
    static T limit() { return T(std::numeric_limits<REAL>::max()); }
    static T magnitude(std::int64_t x) {
        const std::uint64_t u = static_cast<std::uint64_t>(x);
        return T::raw(x < 0 ? 0 - u : u);
    }
};

// Whether the solver's sums over the whole energy (its lower bound, the
// energy of a labelling: EnergySum, 64 bits for the integer instances) can
// hold an energy whose entries sum to `magnitude` in absolute value (a triple
// term's four times over). The bound above holds each variable, not the
// whole energy, so a large int64 energy can pass 64 bits although every
// capacity fits; the sums then wrap and are not reported. Eight times the
// magnitude covers the doubled terms of the network as the flow, merged
// edges and turned arcs leave them. Floating sums always fit; int32 energies
// that pass the bound above cannot reach 2^63 / 8 (at most 2^31 variables of
// at most 2^28 each), so only int64 energies need their magnitude summed.
template <typename REAL>
constexpr bool sums_may_wrap() {
    return std::is_integral<REAL>::value && sizeof(REAL) >= sizeof(qpbo::EnergySum<REAL>);
}
template <typename REAL>
bool solver_sums_fit(long double magnitude) {
    typedef qpbo::EnergySum<REAL> Sum;
    if (!std::is_integral<Sum>::value) return true;
    return 8 * magnitude <= static_cast<long double>(std::numeric_limits<Sum>::max());
}

// What the bound found: `ok`, else the first variable (0-based) or triple
// term whose terms pass it (the other is -1).
struct BoundCheck {
    bool ok = true;
    std::int64_t variable = -1;
    std::int64_t triple = -1;
};

}  // namespace qpbo_frontend
