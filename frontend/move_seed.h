// The improvement move's seed for the variables already labelled, as every
// front end gives it.
//
// The move completes the seed it is given and ends no higher than it; the
// labels returned are the proven ones plus the move's for the open
// variables. So the proven labels must be part of that seed: a variable that
// weak persistencies labelled but the move's final cut leaves open takes its
// seed, and with any other seed the returned labelling mixes the proven label
// with a move made for another value and can end above the seed's energy.
#pragma once

#include "solver/qpbo.h"

namespace qpbo_frontend {

// mapping[v] as ProbeAll leaves it (2 v without probing): m >= 2 names
// variable m / 2 of the solver, flipped when m is odd; labels[v] is 0, 1 or
// negative (open).
template <typename REAL, typename LABEL>
void seed_proven_labels(qpbo::QpboSolver<REAL>& q, const int* mapping, const LABEL* labels, int count) {
    for (int v = 0; v < count; ++v) {
        const int m = mapping[v];
        if (labels[v] >= 0 && m >= 2) q.SeedLabel(m / 2, int(labels[v]) ^ (m & 1));
    }
}

}  // namespace qpbo_frontend
