// Test helpers that look at a solver's storage directly: an energy evaluator
// written from the cut view of the arcs (independent of the solver's read-back
// code), structural checks of the out-lists and of the mirror relation, and
// loading an EnergyModel into a solver.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

#include "support/energy_model.h"
#include "support/solver_internals.h"

namespace qpbo_test {

// Twice the energy the solver stores for labelling x (entries 1 count as 1,
// anything else as 0), summed arc by arc. A node of nodes[0] lies on the sink
// side when its variable is 1, its mate when the variable is 0; an arc pays its
// residual capacity when its tail is on the source side and its head on the
// sink side, minus the capacity for arcs from nodes[0] into nodes[1] (the
// non-submodular convention). Stage 0 counts arcs[0] doubled, stage 1 both
// arrays once each.
template <typename REAL>
long double twice_stored_energy(const qpbo::SolverInternals<REAL>& q, const std::vector<int>& x) {
    using Node = typename qpbo::SolverInternals<REAL>::Node;
    using Arc = typename qpbo::SolverInternals<REAL>::Arc;
    const int n = q.node_num;
    auto bit = [&](int k) { return x[std::size_t(k)] == 1 ? 1 : 0; };
    auto sink_side = [&](const Node* p) {
        return q.IsNode0(p) ? bit(int(p - q.nodes[0])) : 1 - bit(int(p - q.nodes[1]));
    };
    const long double factor = q.stage == 0 ? 2 : 1;
    long double e = 2 * static_cast<long double>(q.const_energy);
    for (int k = 0; k < n; ++k) {
        if (!bit(k)) continue;
        e += factor * static_cast<long double>(q.nodes[0][k].tr_cap);
        if (q.stage == 1) e -= static_cast<long double>(q.nodes[1][k].tr_cap);
    }
    for (int arr = 0; arr <= q.stage; ++arr) {
        for (const Arc* a = q.arcs[arr]; a < q.arc_end[arr]; ++a) {
            const Arc* slot_arc = q.arcs[0] + ((a - q.arcs[arr]) & ~std::ptrdiff_t(1));
            if (!slot_arc->sister) continue;
            const Node* head = q.head_of(a);
            const Node* tail = q.head_of(q.sister_of(a));
            const long double cap = static_cast<long double>(a->r_cap);
            const int pays = !sink_side(tail) && sink_side(head);
            const int cross = q.IsNode0(tail) && !q.IsNode0(head);
            e += factor * cap * (pays - cross);
        }
    }
    return e;
}

// Every labelling of a small solver (n <= 12): does twice_stored_energy match
// twice the model's energy?
template <typename REAL>
void expect_same_energy(const qpbo::SolverInternals<REAL>& q, const EnergyModel& m) {
    ASSERT_EQ(q.node_num, m.n);
    ASSERT_LE(m.n, 12);
    std::vector<int> x(std::size_t(m.n));
    for (std::uint32_t code = 0; code < (1u << m.n); ++code) {
        for (int k = 0; k < m.n; ++k) x[std::size_t(k)] = (code >> k) & 1;
        EXPECT_EQ(twice_stored_energy(q, x), 2 * m.evaluate(x)) << "labelling code " << code;
    }
}

// Adds the model's terms to a solver that has no variables yet.
template <typename REAL>
void load(qpbo::SolverInternals<REAL>& q, const EnergyModel& m) {
    q.CreateNodes(m.n);
    for (const Unary& u : m.unary) q.AddUnary(u.i, REAL(u.e0), REAL(u.e1));
    for (const Pairwise& p : m.pairwise)
        q.AddPairwise(p.i, p.j, REAL(p.e00), REAL(p.e01), REAL(p.e10), REAL(p.e11));
    q.const_energy += REAL(m.constant);
}

// Out-lists: every arc in a used node's list is a used arc whose tail is that
// node, and appears once; every used arc of a live array is in a list, except
// the unlinked arcs of non-submodular slots in stage 0. Residual capacities of
// used arcs are not negative.
template <typename REAL>
void expect_lists_consistent(const qpbo::SolverInternals<REAL>& q) {
    using Node = typename qpbo::SolverInternals<REAL>::Node;
    using Arc = typename qpbo::SolverInternals<REAL>::Arc;
    std::set<const Arc*> listed;
    for (int arr = 0; arr <= q.stage; ++arr) {
        for (const Node* p = q.nodes[arr]; p < q.nodes[arr] + q.node_num; ++p) {
            for (const Arc* a = q.first_of(p); a; a = q.next_of(a)) {
                ASSERT_TRUE(a->sister) << "free arc in a list";
                EXPECT_EQ(q.head_of(q.sister_of(a)), p) << "arc listed at a node that is not its tail";
                EXPECT_TRUE(listed.insert(a).second) << "arc listed twice";
            }
        }
    }
    for (int arr = 0; arr <= q.stage; ++arr) {
        for (const Arc* a = q.arcs[arr]; a < q.arc_end[arr]; ++a) {
            const Arc* f = q.arcs[0] + ((a - q.arcs[arr]) & ~std::ptrdiff_t(1));
            if (!f->sister) continue;
            EXPECT_GE(a->r_cap, REAL(0));
            const bool nonsub_stage0 = q.stage == 0 && !q.IsNode0(q.head_of(f));
            EXPECT_EQ(listed.count(a), nonsub_stage0 ? 0u : 1u) << "arc " << (a - q.arcs[arr]);
        }
    }
}

// Stage 1 without any max-flow: nodes[1] carry the negated terminal
// capacities, every used arc of arcs[1] runs from the mate of its mate's head
// to the mate of its mate's tail with the same capacity.
template <typename REAL>
void expect_mirrored(const qpbo::SolverInternals<REAL>& q) {
    using Node = typename qpbo::SolverInternals<REAL>::Node;
    ASSERT_EQ(q.stage, 1);
    for (int k = 0; k < q.node_num; ++k) EXPECT_EQ(q.nodes[1][k].tr_cap, -q.nodes[0][k].tr_cap) << k;
    for (int k = 0; k < 2 * q.GetEdgeCapacity(); ++k) {
        auto* a0 = &q.arcs[0][k];
        auto* a1 = &q.arcs[1][k];
        if (!q.arcs[0][k & ~1].sister) continue;
        EXPECT_EQ(q.sister_of(a1), q.GetArcMate(q.sister_of(a0)));
        Node* h0 = q.head_of(a0);
        Node* t0 = q.head_of(q.sister_of(a0));
        EXPECT_EQ(q.head_of(a1), q.GetMate(t0)) << k;
        EXPECT_EQ(q.head_of(q.sister_of(a1)), q.GetMate(h0)) << k;
        EXPECT_EQ(a1->r_cap, a0->r_cap) << k;
    }
}

}  // namespace qpbo_test
