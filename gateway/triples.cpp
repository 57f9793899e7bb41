// Terms over three variables, rewritten exactly as pairwise terms.
//
// In the multilinear form of a term E(a, b, c) over the labels of i, j, k the
// coefficient of abc is -Delta, with
//   Delta = (E000 + E011 + E101 + E110) - (E001 + E010 + E100 + E111).
// The three pairwise terms carry everything else; the cubic part comes from
// one extra variable w:
//   Delta > 0: E000 - Delta*w + Delta*w*(number of 0s among a, b, c), which
//              minimised over w is E000 - Delta*abc;
//   Delta < 0: E111 + Delta*(1-w) - Delta*(1-w)*(number of 1s), which
//              minimised over w is E111 + Delta*(1-a)(1-b)(1-c).
// With Delta = 0 there is no cubic part and no w; the pairwise terms then
// carry the term less the constant E000. The tests check all eight labellings
// against the term.
#include "gateway/gateway.h"

namespace qpbo_gateway {

template <typename REAL>
TripleReduction<REAL> reduce_triple(const REAL E[8]) {
    enum { E000, E001, E010, E011, E100, E101, E110, E111 };
    TripleReduction<REAL> r{};
    // Sums formed left to right as written, then subtracted.
    const REAL plus = E[E000] + E[E011] + E[E101] + E[E110];
    const REAL minus = E[E001] + E[E010] + E[E100] + E[E111];
    const REAL delta = plus - minus;
    const REAL zero = 0;
    if (delta >= 0) {
        const REAL ij[4] = {zero, E[E010] - E[E000], zero, E[E110] - E[E100]};
        const REAL ik[4] = {zero, zero, E[E100] - E[E000], E[E101] - E[E001]};
        const REAL jk[4] = {zero, E[E001] - E[E000], zero, E[E011] - E[E010]};
        for (int k = 0; k < 4; ++k) r.pair[0][k] = ij[k], r.pair[1][k] = ik[k], r.pair[2][k] = jk[k];
    } else {  // also a Delta that is not a number
        const REAL ij[4] = {E[E001] - E[E011], zero, E[E101] - E[E111], zero};
        const REAL ik[4] = {E[E010] - E[E110], E[E011] - E[E111], zero, zero};
        const REAL jk[4] = {E[E100] - E[E101], zero, E[E110] - E[E111], zero};
        for (int k = 0; k < 4; ++k) r.pair[0][k] = ij[k], r.pair[1][k] = ik[k], r.pair[2][k] = jk[k];
    }
    r.has_extra = !(delta == 0);
    if (delta > 0) {
        r.extra_unary[0] = E[E000];
        r.extra_unary[1] = E[E000] - delta;
        r.extra_pair[0] = zero, r.extra_pair[1] = delta, r.extra_pair[2] = zero, r.extra_pair[3] = zero;
    } else if (r.has_extra) {
        r.extra_unary[0] = E[E111] + delta;
        r.extra_unary[1] = E[E111];
        r.extra_pair[0] = zero, r.extra_pair[1] = zero, r.extra_pair[2] = -delta, r.extra_pair[3] = zero;
    }
    return r;
}

template <typename IN, typename REAL>
void add_triple_terms(qpbo::QpboSolver<REAL>& q, const Inputs& in, const EnergyShape& e,
                      const TripleShape& t) {
    if (t.T == 0) return;
    const std::uint32_t* ti = static_cast<const std::uint32_t*>(mxGetData(in.TI));
    const void* TE = mxGetData(in.TE);
    for (std::size_t c = 0; c < t.T; ++c) {
        const std::size_t col = te_column(t, ti, c);
        if (col == t.S) fail("Column of TI references invalid column of TE");
        if (!ti_variables_valid(ti, t.ti_rows, c, e.N)) fail("Column of TI references invalid variable");
        const qpbo::NodeId v[3] = {static_cast<qpbo::NodeId>(ti[t.ti_rows * c] - 1u),
                                   static_cast<qpbo::NodeId>(ti[t.ti_rows * c + 1] - 1u),
                                   static_cast<qpbo::NodeId>(ti[t.ti_rows * c + 2] - 1u)};
        REAL E[8];
        for (int k = 0; k < 8; ++k) E[k] = energy_at<IN, REAL>(TE, 8 * col + std::size_t(k));
        const TripleReduction<REAL> r = reduce_triple(E);
        const int pairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
        for (int p = 0; p < 3; ++p) {
            const REAL* P = r.pair[p];
            q.AddPairwise(v[pairs[p][0]], v[pairs[p][1]], P[0], P[1], P[2], P[3]);
        }
        if (r.has_extra) {
            const qpbo::NodeId w = q.CreateNodes(1);
            q.AddUnary(w, r.extra_unary[0], r.extra_unary[1]);
            const REAL* P = r.extra_pair;
            for (int k = 0; k < 3; ++k) q.AddPairwise(v[k], w, P[0], P[1], P[2], P[3]);
        }
    }
    q.JoinParallelEdges();
}

#define QPBO_GATEWAY_INSTANTIATE_REAL(REAL) template TripleReduction<REAL> reduce_triple<REAL>(const REAL*);
QPBO_GATEWAY_FOR_EACH_REAL(QPBO_GATEWAY_INSTANTIATE_REAL)
#undef QPBO_GATEWAY_INSTANTIATE_REAL

#define QPBO_GATEWAY_INSTANTIATE(IN, REAL)                                                       \
    template void add_triple_terms<IN, REAL>(qpbo::QpboSolver<REAL>&, const Inputs&, const EnergyShape&, \
                                             const TripleShape&);
QPBO_GATEWAY_FOR_EACH_INSTANCE(QPBO_GATEWAY_INSTANTIATE)
#undef QPBO_GATEWAY_INSTANTIATE

}  // namespace qpbo_gateway
