// Terms over three variables, rewritten exactly as pairwise terms, as every
// front end reduces them.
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
//
// Every value formed is a sum or difference of at most eight entries: the
// energy bound (energy_bound.h) keeps them inside REAL before this runs.
#pragma once

namespace qpbo_frontend {

// Terms of one triple term over (i, j, k) after the reduction, in the order
// in which they are added. `has_extra` tells whether the extra variable w is
// made; its unary term and its three pairwise terms (i, w), (j, w), (k, w)
// follow the three pairwise terms among i, j, k.
template <typename REAL>
struct TripleReduction {
    REAL pair[3][4];  // (i, j), (i, k), (j, k): E00, E01, E10, E11
    bool has_extra;
    REAL extra_unary[2];  // E0, E1 of w
    REAL extra_pair[4];   // each of (i, w), (j, w), (k, w)
    // What the terms above leave out of the term: E000 when there is no w,
    // else 0. A front end that reports energies adds it back.
    REAL constant;
};

// The variable positions (0, 1, 2 for i, j, k) of the three pairs.
constexpr int TRIPLE_PAIRS[3][2] = {{0, 1}, {0, 2}, {1, 2}};

// E holds E000, E001, ..., E111 (E_abc at index 4a + 2b + c).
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
    r.constant = r.has_extra ? zero : E[E000];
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

}  // namespace qpbo_frontend
