// Test helpers that read a solver's network directly: the energy each copy of
// the graph encodes, the capacity of the cut a labelling makes in the paired
// residual network, and structural checks of the outgoing lists and the free
// list. They rely only on the storage layout, not on the solver's own
// read-back functions.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "support/energy_model.h"
#include "support/solver_internals.h"

namespace qpbo_test {

// Loads the model into the solver; returns the edge ids in term order.
template <typename REAL>
std::vector<int> load_model(qpbo::QpboSolver<REAL>& q, const EnergyModel& m) {
    q.CreateNodes(m.n);
    if (m.n > 0 && m.constant != 0) q.AddUnary(0, REAL(m.constant), REAL(m.constant));
    for (const Unary& u : m.unary) q.AddUnary(u.i, REAL(u.e0), REAL(u.e1));
    std::vector<int> ids;
    for (const Pairwise& p : m.pairwise)
        ids.push_back(q.AddPairwise(p.i, p.j, REAL(p.e00), REAL(p.e01), REAL(p.e10), REAL(p.e11)));
    return ids;
}

// Side of a node under labelling x: a nodes[0] copy is on side x_k, its mate
// on side 1 - x_k (1 = sink side).
template <typename REAL>
int side_of(const qpbo::SolverInternals<REAL>& q, const typename qpbo::SolverInternals<REAL>::Node* n,
            const std::vector<int>& x) {
    const int k = q.node_index(n);
    return q.IsNode0(n) ? x[std::size_t(k)] : 1 - x[std::size_t(k)];
}

// Energy encoded by one copy of the graph (copy 0: nodes[0]/arcs[0]; copy 1:
// nodes[1]/arcs[1] with the negated terminal capacities), as the solver
// encodes terms (solver/terms.cpp): an arc from a nodes[0] node to a nodes[1]
// node also carries minus its capacity, the offset of the non-submodular
// form. Exact only while
// the copy carries no flow.
template <typename REAL>
long double copy_energy(const qpbo::SolverInternals<REAL>& q, int copy, const std::vector<int>& x) {
    long double e = static_cast<long double>(q.const_energy);
    for (int k = 0; k < q.node_num; ++k) {
        const long double t = copy == 0 ? static_cast<long double>(q.nodes[0][k].tr_cap)
                                        : -static_cast<long double>(q.nodes[1][k].tr_cap);
        if (x[std::size_t(k)] == 1) e += t;
    }
    for (const auto* a = q.arcs[copy]; a < q.arc_end[copy]; ++a) {
        if (!q.arcs[0][(a - q.arcs[copy])].sister) continue;  // free slot
        const auto* u = q.head_of(q.sister_of(a));
        const auto* v = q.head_of(a);
        const long double c = static_cast<long double>(a->r_cap);
        if (side_of(q, u, x) == 0 && side_of(q, v, x) == 1) e += c;
        if (q.IsNode0(u) && !q.IsNode0(v)) e -= c;
    }
    return e;
}

// Capacity of the cut that labelling x makes in the paired residual network
// (terminal arcs included). Max-flow and every exact rewrite change it by the
// same constant for all x, so differences between labellings are twice the
// energy differences.
template <typename REAL>
long double paired_cut(const qpbo::SolverInternals<REAL>& q, const std::vector<int>& x) {
    long double c = 0;
    for (int k = 0; k < 2; ++k) {
        for (const auto* n = q.nodes[k]; n < q.node_last[k]; ++n) {
            const long double t = static_cast<long double>(n->tr_cap);
            const int s = side_of(q, n, x);
            if (t > 0 && s == 1) c += t;
            if (t < 0 && s == 0) c -= t;
        }
        for (const auto* a = q.arcs[k]; a < q.arc_end[k]; ++a) {
            if (!a->sister) continue;
            if (side_of(q, q.head_of(q.sister_of(a)), x) == 0 && side_of(q, q.head_of(a), x) == 1)
                c += static_cast<long double>(a->r_cap);
        }
    }
    return c;
}

// The labels ReadLabel gives, variable by variable.
template <typename REAL>
std::vector<int> read_labels(const qpbo::QpboSolver<REAL>& q) {
    std::vector<int> x(static_cast<std::size_t>(q.GetNodeNum()));
    for (int k = 0; k < q.GetNodeNum(); ++k) x[std::size_t(k)] = q.ReadLabel(k);
    return x;
}

// Both copies encode the model exactly (no flow yet).
template <typename REAL>
void expect_copies_encode(const qpbo::SolverInternals<REAL>& q, const EnergyModel& m) {
    for (std::uint32_t code = 0; code < (1u << m.n); ++code) {
        const std::vector<int> x = labelling_of(m.n, code);
        ASSERT_EQ(copy_energy(q, 0, x), m.evaluate(x)) << "copy 0, labelling " << code;
        if (q.stage == 1) {
            ASSERT_EQ(copy_energy(q, 1, x), m.evaluate(x)) << "copy 1, labelling " << code;
        }
    }
}

// The paired residual network still encodes the model up to a constant.
template <typename REAL>
void expect_paired_cut_encodes(const qpbo::SolverInternals<REAL>& q, const EnergyModel& m) {
    const std::vector<int> zero(std::size_t(m.n), 0);
    const long double c0 = paired_cut(q, zero), e0 = m.evaluate(zero);
    for (std::uint32_t code = 1; code < (1u << m.n); ++code) {
        const std::vector<int> x = labelling_of(m.n, code);
        ASSERT_EQ(paired_cut(q, x) - c0, 2 * (m.evaluate(x) - e0)) << "labelling " << code;
    }
}

// Structure of a stage-1 graph: the two arcs of a used slot are each other's
// sisters, each lies once in its tail's outgoing list, and mirrors its mate; the
// lists hold nothing else; the free list holds exactly the free slots below
// arc_unused / 2, once, and the slots from there on are free and zero.
// Returns the number of slots in use.
template <typename REAL>
int expect_sound_structure(const qpbo::SolverInternals<REAL>& q) {
    typedef typename qpbo::SolverInternals<REAL>::Arc Arc;
    const int slots = q.GetEdgeCapacity();
    std::map<const Arc*, int> listed;
    for (int k = 0; k < 2; ++k)
        for (const auto* n = q.nodes[k]; n < q.node_last[k]; ++n)
            for (const Arc* a = q.first_of(n); a; a = q.next_of(a)) {
                EXPECT_TRUE(a->sister) << "free arc in an outgoing list";
                EXPECT_EQ(q.head_of(q.sister_of(a)), n) << "arc listed at a node that is not its tail";
                ++listed[a];
            }
    int used = 0;
    for (int e = 0; e < slots; ++e) {
        const Arc* f = &q.arcs[0][2 * e];
        if (!f->sister) continue;
        ++used;
        for (int k = 0; k < 2; ++k) {
            const Arc* a = &q.arcs[k][2 * e];
            EXPECT_EQ(q.sister_of(a), a + 1);
            EXPECT_EQ(q.sister_of(a + 1), a);
            EXPECT_EQ(listed[a], 1) << "slot " << e << " copy " << k;
            EXPECT_EQ(listed[a + 1], 1) << "slot " << e << " copy " << k;
        }
        // Mirror: arcs[1][2e] runs from the mate of arcs[0][2e]'s head to the
        // mate of its tail.
        const Arc* m = &q.arcs[1][2 * e];
        EXPECT_EQ(q.head_of(m), q.GetMate(q.head_of(q.sister_of(f))));
        EXPECT_EQ(q.head_of(q.sister_of(m)), q.GetMate(q.head_of(f)));
        EXPECT_TRUE(q.IsNode0(q.head_of(q.sister_of(f)))) << "forward arc must leave nodes[0]";
    }
    EXPECT_EQ(int(listed.size()), 4 * used);
    int free_entries = 0;
    std::vector<int> seen(std::size_t(slots), 0);
    for (const Arc* a = q.first_free; a; a = q.next_of(a)) {
        const int e = int((q.IsArc0(a) ? a - q.arcs[0] : a - q.arcs[1]) / 2);
        EXPECT_FALSE(q.arcs[0][2 * e].sister) << "used slot " << e << " on the free list";
        EXPECT_EQ(seen[std::size_t(e)]++, 0) << "slot " << e << " twice on the free list";
        EXPECT_LT(e, q.arc_unused() / 2) << "slot " << e << " never used on the free list";
        if (++free_entries > slots) break;
    }
    EXPECT_EQ(q.arc_unused() % 2, 0);
    EXPECT_EQ(q.inline_end, q.stage == 0 && !q.first_free ? q.unused_end : qpbo::REF_NULL);
    EXPECT_TRUE(q.arc_unused() >= 0 && q.arc_unused() <= 2 * slots);
    for (int k = 0; k < 2; ++k)
        for (int a = q.arc_unused(); a < 2 * slots; ++a) {
            const Arc& r = q.arcs[k][a];
            EXPECT_TRUE(r.head == 0 && r.next_out == 0 && r.sister == 0 && r.r_cap == 0)
                << "record " << a << " of array " << k << " past the slots used is not zero";
        }
    EXPECT_EQ(free_entries + (slots - q.arc_unused() / 2), slots - used);
    return used;
}

// Number of distinct unordered variable pairs among the model's terms.
inline int distinct_pairs(const EnergyModel& m) {
    std::map<std::pair<int, int>, int> pairs;
    for (const Pairwise& p : m.pairwise) ++pairs[std::minmax(p.i, p.j)];
    return int(pairs.size());
}

// Whether every term (and so every sum of terms on a pair) is submodular.
inline bool all_terms_submodular(const EnergyModel& m) {
    for (const Pairwise& p : m.pairwise)
        if (p.e00 + p.e11 > p.e01 + p.e10) return false;
    return true;
}

}  // namespace qpbo_test
