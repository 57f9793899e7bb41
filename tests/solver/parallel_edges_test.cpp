// Merging of parallel edges: the energy of every labelling is kept in both
// copies of the graph, one edge is left per pair of variables, the lists and
// the free list stay sound, and freed slots are reused last freed first.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "support/energy_model.h"
#include "support/network_state.h"
#include "support/real_types.h"
#include "support/solver_internals.h"

// Every solver here has its internals open (support/solver_internals.h).
template <typename REAL>
using QpboSolver = qpbo::SolverInternals<REAL>;
using namespace qpbo_test;

namespace {

template <typename REAL>
class ParallelEdges : public ::testing::Test {};
TYPED_TEST_SUITE(ParallelEdges, qpbo_test::RealTypes);

EnergyModel pair_model(int n, std::vector<Pairwise> terms, std::vector<Unary> unary = {}) {
    EnergyModel m;
    m.n = n;
    m.pairwise = std::move(terms);
    m.unary = std::move(unary);
    return m;
}

// The arcs leaving nodes[0][i] that point at a copy of variable j.
template <typename REAL>
std::vector<typename QpboSolver<REAL>::Arc*> arcs_between(QpboSolver<REAL>& q, int i, int j) {
    std::vector<typename QpboSolver<REAL>::Arc*> out;
    for (auto* a = q.first_of(&q.nodes[0][i]); a; a = q.next_of(a))
        if (q.node_index(q.head_of(a)) == j) out.push_back(a);
    return out;
}

struct MergeCase {
    const char* name;
    int n;
    std::vector<Pairwise> terms;
    int slots_after;  // edges left
};

const std::vector<MergeCase>& merge_cases() {
    static const std::vector<MergeCase> cases = {
        {"two submodular", 2, {{0, 1, 0, 3, 2, 0}, {0, 1, 0, 1, 1, 0}}, 1},
        {"submodular larger than non-submodular", 2, {{0, 1, 0, 3, 2, 0}, {0, 1, 0, 1, 1, 3}}, 1},
        {"non-submodular larger than submodular", 2, {{0, 1, 0, 1, 1, 0}, {0, 1, 10, 0, 0, 10}}, 1},
        {"non-submodular first, submodular larger", 2, {{0, 1, 2, 0, 0, 1}, {0, 1, 0, 7, 5, 0}}, 1},
        {"equal totals, different forms", 2, {{0, 1, 0, 2, 2, 0}, {0, 1, 2, 0, 0, 2}}, 1},
        {"(i,j) and (j,i)", 2, {{0, 1, 0, 3, 2, 0}, {1, 0, 0, 5, 1, 0}}, 1},
        {"(i,j) non-submodular and (j,i) submodular", 2, {{0, 1, 3, 0, 1, 4}, {1, 0, 0, 2, 6, 0}}, 1},
        {"three mixed terms on one pair",
         3,
         {{0, 1, 1, 4, -2, 3}, {1, 0, 5, 0, 0, 2}, {0, 1, -1, 3, 3, -1}, {1, 2, 0, 1, 2, 0}},
         2},
        {"no parallel edges", 3, {{0, 1, 0, 3, 2, 0}, {1, 2, 4, 0, 0, 1}, {2, 0, 0, 1, 1, 0}}, 3},
        {"sum cancels out", 2, {{0, 1, 0, 3, 2, 0}, {0, 1, 0, -3, -2, 0}}, 1},
    };
    return cases;
}

}  // namespace

TYPED_TEST(ParallelEdges, MergedEdgesKeepAllEnergiesInBothCopies) {
    typedef TypeParam REAL;
    for (const MergeCase& c : merge_cases()) {
        SCOPED_TRACE(c.name);
        for (int with_unary = 0; with_unary < 2; ++with_unary) {
            const EnergyModel m = pair_model(
                c.n, c.terms, with_unary ? std::vector<Unary>{{0, 3, -2}, {1, -1, 4}} : std::vector<Unary>{});
            QpboSolver<REAL> q(c.n, 4);
            load_model(q, m);
            const auto constant = q.const_energy;
            q.JoinParallelEdges();
            EXPECT_EQ(q.stage, 1);
            EXPECT_EQ(q.const_energy, constant);
            EXPECT_EQ(expect_sound_structure(q), c.slots_after);
            for (int i = 0; i < c.n; ++i)
                for (int j = 0; j < c.n; ++j)
                    if (i != j) {
                        EXPECT_LE(arcs_between(q, i, j).size(), 1u) << i << " -> " << j;
                    }
            expect_copies_encode(q, m);
        }
    }
}

TYPED_TEST(ParallelEdges, TwoSubmodularTermsAddTheirCapacities) {
    QpboSolver<TypeParam> q(2, 4);
    q.CreateNodes(2);
    q.AddPairwise(0, 1, 0, 3, 2, 0);
    q.AddPairwise(0, 1, 0, 1, 1, 0);
    q.JoinParallelEdges();
    const auto fwd = arcs_between(q, 0, 1);
    ASSERT_EQ(fwd.size(), 1u);
    auto* a = fwd[0];
    ASSERT_EQ(q.head_of(a), &q.nodes[0][1]) << "the merged edge keeps the submodular form";
    auto* m = q.GetArcMate(a);
    EXPECT_EQ(a->r_cap, TypeParam(4));
    EXPECT_EQ(q.sister_of(a)->r_cap, TypeParam(3));
    EXPECT_EQ(m->r_cap, TypeParam(4));
    EXPECT_EQ(q.sister_of(m)->r_cap, TypeParam(3));
    for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(q.nodes[0][k].tr_cap, TypeParam(0));
        EXPECT_EQ(q.nodes[1][k].tr_cap, TypeParam(0));
    }
    EXPECT_EQ(expect_sound_structure(q), 1);
}

TYPED_TEST(ParallelEdges, GraphWithoutParallelEdgesIsUnchanged) {
    typedef TypeParam REAL;
    const EnergyModel m =
        pair_model(4, {{0, 1, 0, 3, 2, 0}, {1, 2, 4, 0, 0, 1}, {3, 0, 0, 1, 1, 0}, {2, 3, 1, 5, 2, 7}},
                   {{0, 1, 2}, {2, 5, -3}});
    QpboSolver<REAL> q(4, 4);
    load_model(q, m);
    QpboSolver<REAL> reference(q);
    reference.enter_second_stage(false);
    q.JoinParallelEdges();
    ASSERT_EQ(q.stage, 1);
    for (int k = 0; k < 2; ++k) {
        for (int v = 0; v < 4; ++v) {
            EXPECT_EQ(q.nodes[k][v].tr_cap, reference.nodes[k][v].tr_cap);
            EXPECT_EQ(q.nodes[k][v].first, reference.nodes[k][v].first);
        }
        for (int a = 0; a < 2 * q.GetEdgeCapacity(); ++a) {
            const auto& x = q.arcs[k][a];
            const auto& y = reference.arcs[k][a];
            EXPECT_EQ(x.head, y.head);
            EXPECT_EQ(x.sister, y.sister);
            EXPECT_EQ(x.r_cap, y.r_cap);
            if (x.sister) {
                EXPECT_EQ(x.next_out, y.next_out);
            }
        }
    }
    EXPECT_EQ(q.AddPairwise(0, 2, 0, 1, 1, 0), 4) << "the free list is untouched";
}

// A merge puts the freed slot at the front of the free list (entered through
// its arcs[1] arc), so the next AddPairwise gets the slot freed last.
TYPED_TEST(ParallelEdges, NextPairwiseTermReusesTheLastFreedSlot) {
    struct ReuseCase {
        const char* name;
        std::vector<Pairwise> terms;
        std::vector<int> next_ids;
    };
    // Node 0's list holds the newest edge first, and its last arc (the oldest
    // edge) is the representative that the others are merged into, newest
    // first. When the representative carries the smaller total in a merge of
    // different forms, it is the one that goes.
    const std::vector<ReuseCase> cases = {
        {"same form: the second edge is freed last",
         {{0, 1, 0, 1, 1, 0}, {0, 1, 0, 2, 1, 0}, {0, 1, 0, 1, 3, 0}, {1, 2, 0, 1, 1, 0}},
         {1, 2, 4}},
        {"representative removed", {{0, 1, 0, 1, 1, 0}, {0, 1, 10, 0, 0, 10}, {1, 2, 0, 1, 1, 0}}, {0, 3}},
        {"reversed pair", {{1, 2, 0, 1, 1, 0}, {0, 1, 0, 1, 1, 0}, {1, 0, 0, 2, 2, 0}}, {2, 3}},
    };
    for (const ReuseCase& c : cases) {
        SCOPED_TRACE(c.name);
        QpboSolver<TypeParam> q(3, 4);
        load_model(q, pair_model(3, c.terms));
        q.JoinParallelEdges();
        ASSERT_NE(q.first_free, nullptr);
        EXPECT_FALSE(q.IsArc0(q.first_free)) << "a freed slot is entered through its mirror arc";
        for (int id : c.next_ids) EXPECT_EQ(q.AddPairwise(0, 2, 0, 1, 1, 0), id);
        expect_sound_structure(q);
    }
}

// Random energies with many repeated pairs, merged before any flow and again
// after a solve (when the two copies carry different flows).
TYPED_TEST(ParallelEdges, RandomEnergiesMergeExactly) {
    typedef TypeParam REAL;
    std::mt19937 rng(20240611u);
    for (int round = 0; round < 300; ++round) {
        RandomEnergyOptions o;
        o.n = 2 + int(rng() % 5);
        o.terms = int(rng() % 14);
        o.nonsub_fraction = (round % 3) * 0.4;
        o.repeat_pairs = 0.6;
        const EnergyModel m = random_energy(rng, o);
        SCOPED_TRACE(round);

        QpboSolver<REAL> q(o.n, 2);  // small hint: the arrays grow
        load_model(q, m);
        q.JoinParallelEdges();
        ASSERT_EQ(expect_sound_structure(q), distinct_pairs(m));
        expect_copies_encode(q, m);

        QpboSolver<REAL> solved(o.n, 2);
        load_model(solved, m);
        solved.Solve();
        solved.JoinParallelEdges();
        solved.CheckPairedSymmetry();  // the copies stay balanced (ends the run if not)
        ASSERT_EQ(expect_sound_structure(solved), distinct_pairs(m));
        expect_paired_cut_encodes(solved, m);
        solved.Solve();
        std::vector<int> labels(std::size_t(o.n));
        for (int k = 0; k < o.n; ++k) labels[std::size_t(k)] = solved.ReadLabel(k);
        EXPECT_TRUE(m.some_minimiser_agrees(labels));
    }
}

TEST(ParallelEdgesDeathTest, MergeNeedsArcsFromOneNodeToOneVariable) {
    QpboSolver<int> q(3, 4);
    q.CreateNodes(3);
    q.AddPairwise(0, 1, 0, 1, 1, 0);
    q.AddPairwise(0, 2, 0, 1, 1, 0);
    q.AddPairwise(1, 2, 0, 1, 1, 0);
    q.JoinParallelEdges();
    auto* a01 = &q.arcs[0][0];  // 0 -> 1
    auto* a02 = &q.arcs[0][2];  // 0 -> 2
    auto* a12 = &q.arcs[0][4];  // 1 -> 2
    EXPECT_DEATH(q.merge_parallel(a01, a02), "a1->head == a2->head \\|\\| a1->head == GetMate\\(a2->head\\)");
    EXPECT_DEATH(q.merge_parallel(a02, a12), "a1->sister->head == a2->sister->head && IsNode0");
}
