// Energies the solver's number type cannot hold are refused before the solver
// is built. The integer instances compute without overflow checks, and
// signed overflow would turn capacities into garbage (or worse, keep the
// max-flow from ending); a double that is not finite does the same.
//
// The bound, per variable v, in arithmetic wider than REAL:
//
//   a(t)  = sum of |entries| of a term t (2 for a unary term, 4 for a
//           pairwise one);
//   W(v)  = sum of a(t) over the unary and pairwise terms at v, where a
//           triple term with S8 = sum of its 8 |entries| counts 3*S8 at each
//           of its variables and 4*S8 at its extra variable;
//   D(v)  = number of pairwise terms at v, a triple term counting 3 at each
//           of its variables and at its extra variable;
//   H     = the instance's big value, only when probing is asked for
//           (otherwise H = 0);
//
//   accepted when  8*W(v) + 6*H*D(v) + 2 <= R  for every variable,
//
// with R the largest REAL for the integer instances and 2^1023 (half the
// largest double, leaving room for the rounding of the sums) for doubles.
//
// Why it suffices. Let Phi(v) = |tr_cap(v)| + sum, over the edges at v, of
// the residual capacities of both arcs of the edge.
//  1. Encoding a term: every intermediate value (E00+E11, E01+E10, the
//     differences of two entries, (E01-E00)+(E10-E11)) is at most a(t); a
//     unary term adds |E1-E0| <= a(t) to tr_cap(v); a pairwise term adds a
//     difference of two entries to tr_cap at each end and arc capacities
//     summing to at most a(t). So Phi(v) <= 2*W(v) once the terms are in. The
//     triple-term reduction forms sums of four entries (<= S8) and pairwise
//     terms whose a(.) is at most S8 each; the extra variable's unary term has
//     a(.) <= 2*S8 and its three pairwise terms |Delta| <= S8 each: that is
//     where 3*S8 and 4*S8 come from.
//  2. Merging parallel edges re-expresses the same terms on one edge; turning
//     a negative arc capacity over moves at most that edge's capacity sum
//     into the terminal capacities of its two ends: Phi(v) <= 4*W(v).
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
#include <cmath>
#include <limits>
#include <type_traits>

#include "gateway/gateway.h"
#include "solver/energy_budget.h"

namespace qpbo_gateway {

namespace {

template <typename IN>
void check_finite(const mxArray* a) {
    const IN* d = static_cast<const IN*>(mxGetData(a));
    const std::size_t n = mxGetNumberOfElements(a);
    for (std::size_t k = 0; k < n; ++k)
        if (!std::isfinite(d[k])) fail("Energies must be finite");
}

}  // namespace

template <typename IN, typename REAL>
void check_energy_bound(const Inputs& in, const EnergyShape& e, const TripleShape& t,
                        const Settings& s, REAL big) {
    typedef qpbo::Budget<REAL> B;
    typedef typename B::T T;
    if constexpr (std::is_floating_point<IN>::value) {
        if (e.unary) check_finite<IN>(in.U);
        check_finite<IN>(in.PE);
        if (t.T > 0) check_finite<IN>(in.TE);
    }
    const T limit = B::limit() - T(2);
    const T hold = s.probe_passes > 0 ? B::mul(T(6), B::magnitude(big)) : T(0);
    const T eight = 8, three = 3, four = 4;

    WorkArray<T> cost(static_cast<std::size_t>(e.N));
    for (std::size_t v = 0; v < cost.size(); ++v) cost[v] = T(0);

    if (e.unary) {
        const IN* U = static_cast<const IN*>(mxGetData(in.U));
        for (std::size_t v = 0; v < cost.size(); ++v)
            cost[v] = B::mul(eight, B::add(B::magnitude(U[2 * v]), B::magnitude(U[2 * v + 1])));
    }
    // Terms whose references are invalid are left to the building phase,
    // which refuses them when it reaches them.
    const std::uint32_t* pi = static_cast<const std::uint32_t*>(mxGetData(in.PI));
    const IN* PE = static_cast<const IN*>(mxGetData(in.PE));
    for (std::size_t c = 0; c < e.M; ++c) {
        const std::size_t col = pe_column(e, pi, c);
        if (col == e.K || !pi_variables_valid(pi, e.pi_rows, c, e.N)) continue;
        T a = T(0);
        for (std::size_t r = 0; r < 4; ++r) a = B::add(a, B::magnitude(PE[4 * col + r]));
        const T per_end = B::add(B::mul(eight, a), hold);
        for (std::size_t r = 0; r < 2; ++r) {
            T& x = cost[pi[e.pi_rows * c + r] - 1u];
            x = B::add(x, per_end);
        }
    }
    if (t.T > 0) {
        const std::uint32_t* ti = static_cast<const std::uint32_t*>(mxGetData(in.TI));
        const IN* TE = static_cast<const IN*>(mxGetData(in.TE));
        for (std::size_t c = 0; c < t.T; ++c) {
            const std::size_t col = te_column(t, ti, c);
            if (col == t.S || !ti_variables_valid(ti, t.ti_rows, c, e.N)) continue;
            T s8 = T(0);
            for (std::size_t r = 0; r < 8; ++r) s8 = B::add(s8, B::magnitude(TE[8 * col + r]));
            const T hold3 = B::mul(three, hold);
            const T extra = B::add(B::mul(eight, B::mul(four, s8)), hold3);
            if (!(extra <= limit)) fail("Energies too large for the solver's number type");
            const T per_variable = B::add(B::mul(eight, B::mul(three, s8)), hold3);
            for (std::size_t r = 0; r < 3; ++r) {
                T& x = cost[ti[t.ti_rows * c + r] - 1u];
                x = B::add(x, per_variable);
            }
        }
    }
    for (std::size_t v = 0; v < cost.size(); ++v)
        if (!(cost[v] <= limit)) fail("Energies too large for the solver's number type");
}

#define QPBO_GATEWAY_INSTANTIATE(IN, REAL)                                                   \
    template void check_energy_bound<IN, REAL>(const Inputs&, const EnergyShape&, const TripleShape&, \
                                               const Settings&, REAL);
QPBO_GATEWAY_FOR_EACH_INSTANCE(QPBO_GATEWAY_INSTANTIATE)
#undef QPBO_GATEWAY_INSTANTIATE

}  // namespace qpbo_gateway
