// Energy terms as capacities: the decomposition table, both edge forms, the
// precondition exits, AddPairwiseToEdge with and without a change of form, and
// the mirrored writes of stage 1.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "support/energy_model.h"
#include "support/fatal_trap.h"
#include "support/real_types.h"
#include "support/solver_state.h"
#include "support/solver_internals.h"

// Every solver here has its internals open (support/solver_internals.h).
template <typename REAL>
using QpboSolver = qpbo::SolverInternals<REAL>;
using namespace qpbo_test;

namespace {

template <typename REAL>
class TermsTyped : public ::testing::Test {};
// The typed tests feed small whole numbers to each number type, which floating types hold exactly
// too, so the checks below can compare with EXPECT_EQ and need no tolerance.
TYPED_TEST_SUITE(TermsTyped, qpbo_test::RealTypes);

// Walks the outgoing list of p from first_of along next_of and compares addresses, so a second arc
// between the same two nodes is not mistaken for a. An empty list gives false.
template <typename REAL>
bool in_list(const QpboSolver<REAL>& q, const typename QpboSolver<REAL>::Node* p,
             const typename QpboSolver<REAL>::Arc* a) {
    for (auto* b = q.first_of(p); b; b = q.next_of(b))
        if (b == a) return true;
    return false;
}

// A random mixture of AddPairwise and AddPairwiseToEdge (either orientation),
// mirrored in a model. Returns the model.
template <typename REAL>
EnergyModel random_edits(QpboSolver<REAL>& q, std::mt19937& rng, int n, int steps, bool in_stage1) {
    // The model gets the same terms as the solver, in the same call order. An addition to an
    // existing edge goes in as one more pairwise term, because the energy is a plain sum and does
    // not care which edge holds a term.
    EnergyModel m;
    m.n = n;
    q.CreateNodes(n);
    std::uniform_int_distribution<int> val(-6, 6), var(0, n - 1), coin(0, 3);
    std::vector<std::pair<int, int>> edges;
    for (int s = 0; s < steps; ++s) {
        // The switch comes halfway, so with 40 steps the steps 0 to 19 edit the stage 0 graph and
        // steps 20 to 39 edit both copies. Edges made before the switch can then be changed after
        // it.
        if (in_stage1 && s == steps / 2) q.enter_second_stage(false);
        int i = var(rng), j;
        // Draws again until the two variables differ, as AddPairwise refuses a term on one
        // variable. With n = 1 this loop would never end, so callers need n of at least 2.
        do j = var(rng);
        while (j == i);
        const double e00 = val(rng), e01 = val(rng), e10 = val(rng), e11 = val(rng);
        // Of the four equally likely values, 0 adds a unary term, 1 a new edge, and 2 and 3 add to
        // an old edge. While there is no edge yet, 2 and 3 also make a new one.
        const int what = coin(rng);
        if (what == 0) {
            const double e0 = val(rng), e1 = val(rng);
            q.AddUnary(i, REAL(e0), REAL(e1));
            m.unary.push_back({i, e0, e1});
        } else if (what == 1 || edges.empty()) {
            // Edge ids are expected to run 0, 1, 2 and so on in call order. The size is read
            // before the push below, so it is the id of the edge being made, and edges[e] stays
            // the pair of edge e.
            EXPECT_EQ(q.AddPairwise(i, j, REAL(e00), REAL(e01), REAL(e10), REAL(e11)), int(edges.size()));
            edges.push_back({i, j});
            m.pairwise.push_back({i, j, e00, e01, e10, e11});
        } else {
            const int e = int(rng() % edges.size());
            i = edges[std::size_t(e)].first;
            j = edges[std::size_t(e)].second;
            // Swaps the ends in half of the cases. The four entries belong to the order of the
            // ends as passed, so the model must record the swapped i and j as well, not the order
            // the edge was created with.
            if (coin(rng) < 2) std::swap(i, j);
            q.AddPairwiseToEdge(e, i, j, REAL(e00), REAL(e01), REAL(e10), REAL(e11));
            m.pairwise.push_back({i, j, e00, e01, e10, e11});
        }
    }
    return m;
}

}  // namespace

// A term is split as E(x, y) = A + ci*x + cj*y, plus cij at (0, 1) and cji at (1, 0). For {2, 5,
// 1, 3} this gives 2 + 2 + 1 = 5 at (0, 1), 2 - 1 + 0 = 1 at (1, 0) and 2 - 1 + 2 = 3 at (1, 1).
TYPED_TEST(TermsTyped, DecomposePairwiseTable) {
    typedef TypeParam R;
    struct Case {
        R A, B, C, D, ci, cj, cij, cji;
    };
    // B - A and C - D cannot both be negative in a submodular term, since their sum is B + C - A -
    // D >= 0. At most one of the two special branches therefore applies to a row.
    const Case cases[] = {
        {0, 3, 2, 0, 0, 0, 3, 2},                                // else branch
        {0, -1, 4, 0, 1, -1, 0, 3},                              // B - A < 0
        {2, 5, 1, 3, -1, 2, 1, 0},                               // C - D < 0
        {1, 1, 1, 1, 0, 0, 0, 0},                                // constant term
        {0, 0, 0, 0, 0, 0, 0, 0},   {4, 2, 7, 1, -1, -2, 0, 4},  // B - A < 0 wins over the rest
    };
    for (const Case& c : cases) {
        R ci, cj, cij, cji;
        QpboSolver<R>::decompose_pairwise(c.A, c.B, c.C, c.D, ci, cj, cij, cji);
        EXPECT_EQ(ci, c.ci);
        EXPECT_EQ(cj, c.cj);
        EXPECT_EQ(cij, c.cij);
        EXPECT_EQ(cji, c.cji);
    }
    // The identity and the signs, over every submodular term with small values.
    for (int A = -3; A <= 3; ++A)
        for (int B = -3; B <= 3; ++B)
            for (int C = -3; C <= 3; ++C)
                for (int D = -3; D <= 3; ++D) {
                    // By the identity cij + cji equals B + C - A - D. For a non-submodular term
                    // that sum is negative, so two non-negative capacities cannot exist and the
                    // sign checks below would have no meaning.
                    if (A + D > B + C) continue;
                    R ci, cj, cij, cji;
                    QpboSolver<R>::decompose_pairwise(R(A), R(B), R(C), R(D), ci, cj, cij, cji);
                    // Indexed as E[x][y] with x the label of the first variable, so B sits at (0,
                    // 1) and C at (1, 0). Swapping them would exchange cij and cji.
                    const R E[2][2] = {{R(A), R(B)}, {R(C), R(D)}};
                    for (int x = 0; x < 2; ++x)
                        for (int y = 0; y < 2; ++y)
                            EXPECT_EQ(R(A) + ci * R(x) + cj * R(y) + (x == 0 && y == 1 ? cij : R(0)) +
                                          (x == 1 && y == 0 ? cji : R(0)),
                                      E[x][y]);
                    EXPECT_GE(cij, R(0));
                    EXPECT_GE(cji, R(0));
                }
}

// Checks where the parts of the decomposition land: E00 in const_energy, the linear parts in the
// tr_cap of the two end nodes and the two capacities on the arc pair.
TYPED_TEST(TermsTyped, SubmodularForm) {
    typedef TypeParam R;
    struct Case {
        R e00, e01, e10, e11;
        R tr_i, tr_j, cij, cji;
    };
    const Case cases[] = {
        {0, 3, 2, 0, 0, 0, 3, 2},
        {0, -1, 4, 0, 1, -1, 0, 3},
        {2, 5, 1, 3, -1, 2, 1, 0},
        {1, 2, 3, 4, 2, 1, 0, 0},  // E00 + E11 = E01 + E10
    };
    for (const Case& c : cases) {
        QpboSolver<R> q(3, 1);
        q.CreateNodes(3);
        // The ends are passed with the larger index first, so a solver that sorted them would fail
        // here: the forward arc must leave node 2 and enter node 0.
        const int e = q.AddPairwise(2, 0, c.e00, c.e01, c.e10, c.e11);
        EXPECT_TRUE(q.all_submodular);
        EXPECT_EQ(q.const_energy, c.e00);
        // Edge e owns the slots 2e and 2e + 1 of an arc array. The even one is the forward arc
        // from i to j, the odd one its sister, and the other tests rely on this layout too.
        auto* F = &q.arcs[0][2 * e];
        auto* R_ = F + 1;
        EXPECT_EQ(q.head_of(F), &q.nodes[0][0]);
        EXPECT_EQ(q.head_of(R_), &q.nodes[0][2]);
        EXPECT_EQ(q.sister_of(F), R_);
        EXPECT_EQ(q.sister_of(R_), F);
        EXPECT_EQ(F->r_cap, c.cij);
        EXPECT_EQ(R_->r_cap, c.cji);
        EXPECT_EQ(q.nodes[0][2].tr_cap, c.tr_i);
        EXPECT_EQ(q.nodes[0][0].tr_cap, c.tr_j);
        // This holds for the last row as well, where both capacities are 0: a submodular edge is
        // linked even if it can carry no flow, so a later addition finds it in the lists.
        EXPECT_EQ(q.nodes[0][2].first, q.ref_of(F));
        EXPECT_EQ(q.nodes[0][0].first, q.ref_of(R_));
        expect_lists_consistent(q);
        EnergyModel m;
        m.n = 3;
        m.pairwise.push_back({2, 0, double(c.e00), double(c.e01), double(c.e10), double(c.e11)});
        expect_same_energy(q, m);
    }
}

TYPED_TEST(TermsTyped, NonSubmodularFormStaysUnlinkedInStageZero) {
    typedef TypeParam R;
    QpboSolver<R> q(2, 1);
    q.CreateNodes(2);
    // Equal entries have no slope, so they leave tr_cap at 0 and go wholly into const_energy. The
    // non-submodular term added next has E00 = 0 and must leave this 5 as it is.
    q.AddUnary(1, 5, 5);
    EXPECT_EQ(q.nodes[0][1].tr_cap, 0);
    EXPECT_EQ(q.const_energy, 5);
    // 0 + 3 > 1 + 1, so the term is not submodular. Its forward arc then points at the second copy
    // of variable 1, nodes[1][1], while the sister still points back at nodes[0][0].
    const int e = q.AddPairwise(0, 1, 0, 1, 1, 3);
    EXPECT_FALSE(q.all_submodular);
    EXPECT_EQ(q.const_energy, 5);
    auto* F = &q.arcs[0][2 * e];
    EXPECT_EQ(q.head_of(F), &q.nodes[1][1]);
    EXPECT_EQ(q.head_of(F + 1), &q.nodes[0][0]);
    // A zero reference stands for no arc. The arcs carry the term, but neither is reachable from a
    // node, as stage 0 has no second copy in use that they could lead to.
    EXPECT_EQ(F->next_out, 0u);
    EXPECT_EQ(F[1].next_out, 0u);
    EXPECT_EQ(q.nodes[0][0].first, 0u);
    EXPECT_EQ(q.nodes[0][1].first, 0u);
    EnergyModel m;
    m.n = 2;
    m.constant = 5;
    m.pairwise.push_back({0, 1, 0, 1, 1, 3});
    expect_same_energy(q, m);
}

// AddPairwise builds a new edge by one of two roads: inline, when the first
// free slot lies in the first arc array and both differences of the term's
// form are non-negative, else out of line (which also grows the arc block).
// A full solver (its one slot taken by an edge elsewhere) sends every term
// down the general road; a fresh one sends the common ones inline. Both must
// leave the same network, for every small term, either form and either order.
TYPED_TEST(TermsTyped, InlineAndGeneralRoadsBuildTheSameEdge) {
    typedef TypeParam R;
    int inline_terms = 0;
    // 5^4 terms in two orders make 1250 pairs of solvers. The order swaps i and j, so the new edge
    // runs from 1 to 2 and from 2 to 1.
    for (int A = -2; A <= 2; ++A)
        for (int B = -2; B <= 2; ++B)
            for (int C = -2; C <= 2; ++C)
                for (int D = -2; D <= 2; ++D)
                    for (int order = 0; order <= 1; ++order) {
                        const int i = order ? 2 : 1, j = order ? 1 : 2;
                        QpboSolver<R> fresh(3, 2), full(3, 1);
                        fresh.CreateNodes(3);
                        full.CreateNodes(3);
                        for (QpboSolver<R>* q : {&fresh, &full}) {
                            // Both solvers get the same start, with a slope on variable 1 and an
                            // edge in slot 0, so that the new term is added onto values that are
                            // not all zero and becomes edge 1 in fresh.
                            q->AddUnary(1, 0, 3);
                            q->AddPairwise(0, 1, 1, 0, 2, 1);  // the first slot: slot 1 next
                        }
                        // full's capacity is 16 slots at least: take the rest.
                        while (full.has_free_slot()) full.AddPairwise(0, 2, 0, 1, 1, 0);
                        const int cap = full.GetEdgeCapacity();
                        const int ef = fresh.AddPairwise(i, j, R(A), R(B), R(C), R(D));
                        const int eg = full.AddPairwise(i, j, R(A), R(B), R(C), R(D));
                        ASSERT_GT(full.GetEdgeCapacity(), cap);  // the general road grew the block
                        ASSERT_EQ(ef, 1);
                        ASSERT_EQ(eg, cap);
                        // Both pointers are taken after the last AddPairwise, because that call
                        // has just grown the arc block of full.
                        const auto* f = &fresh.arcs[0][2 * ef];
                        const auto* g = &full.arcs[0][2 * eg];
                        SCOPED_TRACE(testing::Message()
                                     << A << " " << B << " " << C << " " << D << " " << order);
                        EXPECT_EQ(fresh.all_submodular, full.all_submodular);
                        EXPECT_EQ(fresh.const_energy, full.const_energy);
                        // Addresses of two solvers cannot be compared, so the head is compared by
                        // its variable index and by the copy it lies in.
                        EXPECT_EQ(fresh.node_index(fresh.head_of(f)), full.node_index(full.head_of(g)));
                        EXPECT_EQ(fresh.IsNode0(fresh.head_of(f)), full.IsNode0(full.head_of(g)));
                        EXPECT_EQ(fresh.head_of(f + 1), &fresh.nodes[0][i]);
                        EXPECT_EQ(full.head_of(g + 1), &full.nodes[0][i]);
                        EXPECT_EQ(fresh.sister_of(f), f + 1);
                        EXPECT_EQ(fresh.sister_of(f + 1), f);
                        EXPECT_EQ(f->r_cap, g->r_cap);
                        EXPECT_EQ(f[1].r_cap, g[1].r_cap);
                        for (int v = 0; v < 3; ++v)
                            EXPECT_EQ(fresh.nodes[0][v].tr_cap, full.nodes[0][v].tr_cap);
                        // Linked exactly when submodular, at the front of the end nodes' lists.
                        const bool linked = fresh.IsNode0(fresh.head_of(f));
                        // When the edge is not linked, the list must start with something else, so
                        // both outcomes of linked are tested by the one comparison.
                        EXPECT_EQ(fresh.nodes[0][i].first == fresh.ref_of(f), linked);
                        EXPECT_EQ(fresh.nodes[0][j].first == fresh.ref_of(f + 1), linked);
                        EXPECT_EQ(full.nodes[0][i].first == full.ref_of(g), linked);
                        expect_lists_consistent(fresh);
                        expect_lists_consistent(full);
                        const bool sub = A + D <= B + C;
                        // Repeats the condition for the inline road to count how often fresh can
                        // have taken it. 225 submodular terms and 200 others qualify, so with two
                        // orders the sum is 850 of 1250.
                        inline_terms += sub ? B >= A && C >= D : A >= B && D >= C;
                    }
    EXPECT_GT(inline_terms, 100);  // both roads were taken many times
}

template <typename REAL>
class TermsFloating : public ::testing::Test {};
typedef ::testing::Types<float, double> FloatingTypes;
TYPED_TEST_SUITE(TermsFloating, FloatingTypes);

// Ordered comparisons with NaN are false, so the term passes no test for being submodular. The
// check pins down which form it falls into: the flag is cleared and the forward arc points to the
// second copy.
TYPED_TEST(TermsFloating, NaNTermIsNonSubmodular) {
    QpboSolver<TypeParam> q(2, 1);
    q.CreateNodes(2);
    q.AddPairwise(0, 1, std::numeric_limits<TypeParam>::quiet_NaN(), 0, 0, 0);
    EXPECT_FALSE(q.all_submodular);
    EXPECT_FALSE(q.IsNode0(q.head_of(&q.arcs[0][0])));
}

// The added term has 0 + 0 > -3 - 2 and is non-submodular by itself, but the sum with the edge is
// all zero. The form must follow the sum, so the edge stays linked in the first copy with both
// capacities 0.
TYPED_TEST(TermsTyped, AddPairwiseToEdgeCancelsBackToNothing) {
    typedef TypeParam R;
    for (int reversed = 0; reversed <= 1; ++reversed) {
        QpboSolver<R> q(2, 1);
        q.CreateNodes(2);
        q.AddUnary(0, 0, 7);
        q.AddUnary(1, 0, -2);
        const int e = q.AddPairwise(0, 1, 0, 3, 2, 0);
        // Seen from (1, 0) the two mixed entries change places: -2, the entry for x0 = 1 and x1 =
        // 0, is now E01, and -3 is E10. If the solver ignored the order of the ends, capacities 1
        // and -1 would be left in place of 0 and 0.
        if (reversed) q.AddPairwiseToEdge(e, 1, 0, 0, -2, -3, 0);  // the same term, seen from (1, 0)
        else q.AddPairwiseToEdge(e, 0, 1, 0, -3, -2, 0);
        auto* F = &q.arcs[0][2 * e];
        EXPECT_EQ(F->r_cap, 0);
        EXPECT_EQ(F[1].r_cap, 0);
        EXPECT_EQ(q.nodes[0][0].tr_cap, 7);
        EXPECT_EQ(q.nodes[0][1].tr_cap, -2);
        EXPECT_TRUE(q.IsNode0(q.head_of(F)));
        EXPECT_TRUE(in_list(q, &q.nodes[0][0], F));
        EXPECT_TRUE(in_list(q, &q.nodes[0][1], F + 1));
        EXPECT_EQ(q.const_energy, 0);
    }
}

TYPED_TEST(TermsTyped, AddPairwiseToEdgeChangesForm) {
    typedef TypeParam R;
    QpboSolver<R> q(3, 2);
    q.CreateNodes(3);
    // A second edge between the same two variables shows that unlinking takes out the arcs of e
    // alone and leaves its neighbours in the lists reachable.
    const int other = q.AddPairwise(0, 1, 0, 1, 1, 0);  // stays in both lists
    const int e = q.AddPairwise(0, 1, 0, 2, 1, 0);
    auto* F = &q.arcs[0][2 * e];
    EnergyModel m;
    m.n = 3;
    m.pairwise.push_back({0, 1, 0, 1, 1, 0});
    m.pairwise.push_back({0, 1, 0, 2, 1, 0});

    // Submodular -> non-submodular: out of both lists, forward arc to the complement.
    q.AddPairwiseToEdge(e, 1, 0, 4, -1, -5, 2);
    m.pairwise.push_back({1, 0, 4, -1, -5, 2});
    EXPECT_FALSE(q.all_submodular);
    EXPECT_EQ(q.head_of(F), &q.nodes[1][1]);
    EXPECT_FALSE(in_list(q, &q.nodes[0][0], F));
    EXPECT_FALSE(in_list(q, &q.nodes[0][1], F + 1));
    EXPECT_TRUE(in_list(q, &q.nodes[0][0], &q.arcs[0][2 * other]));
    EXPECT_TRUE(in_list(q, &q.nodes[0][1], &q.arcs[0][2 * other + 1]));
    expect_lists_consistent(q);
    expect_same_energy(q, m);

    // And back: linked again at the front of both lists.
    q.AddPairwiseToEdge(e, 0, 1, 0, 9, 9, 0);
    m.pairwise.push_back({0, 1, 0, 9, 9, 0});
    EXPECT_FALSE(q.all_submodular);  // never set back
    EXPECT_EQ(q.head_of(F), &q.nodes[0][1]);
    EXPECT_EQ(q.nodes[0][0].first, q.ref_of(F));
    EXPECT_EQ(q.nodes[0][1].first, q.ref_of(F + 1));
    expect_lists_consistent(q);
    expect_same_energy(q, m);
}

TYPED_TEST(TermsTyped, RandomEditsMatchTheModel) {
    for (int stage1 = 0; stage1 <= 1; ++stage1) {
        for (unsigned seed = 1; seed <= 30; ++seed) {
            SCOPED_TRACE(testing::Message() << "stage1 " << stage1 << " seed " << seed);
            std::mt19937 rng(seed);
            QpboSolver<TypeParam> q(5, 2);
            const EnergyModel m = random_edits(q, rng, 5, 40, stage1 != 0);
            expect_lists_consistent(q);
            if (stage1) expect_mirrored(q);
            expect_same_energy(q, m);
            // The checks above do not stop the test by themselves. Leaving at the first bad seed
            // keeps the output to one case, named by the trace.
            if (::testing::Test::HasFailure()) return;
        }
    }
}

TYPED_TEST(TermsTyped, StageOneWritesAreMirrored) {
    typedef TypeParam R;
    QpboSolver<R> q(4, 4);
    q.CreateNodes(3);
    q.AddUnary(0, 1, 4);
    q.AddPairwise(0, 1, 0, 3, 2, 0);
    q.AddPairwise(1, 2, 0, 1, 1, 3);
    q.enter_second_stage(false);
    expect_mirrored(q);

    q.AddUnary(2, 3, -1);
    // The second copy stands for the complement of a variable, so its tr_cap is the negative:
    // after the unary term 3, -1 node 2 has -4 in the first copy and 4 in the second.
    EXPECT_EQ(q.nodes[1][2].tr_cap, -q.nodes[0][2].tr_cap);
    q.AddUnary(&q.nodes[0][1], 0, 6);
    EXPECT_EQ(q.nodes[1][1].tr_cap, -q.nodes[0][1].tr_cap);
    // CreateNodes returns the index of the first new variable. In stage 1 it has to extend both
    // node arrays, hence the check on node_last[1].
    EXPECT_EQ(q.CreateNodes(2), 3);
    EXPECT_EQ(q.node_last[1], q.nodes[1] + 5);
    const bool was = q.all_submodular;
    // 5 + 5 > 0 + 0, and unlike in stage 0 such an edge is linked at once, since both copies
    // exist. The arc from 4 to the complement of 3 has as its mate the arc from 3 to the
    // complement of 4.
    const int e = q.AddPairwise(4, 3, 5, 0, 0, 5);  // non-submodular, in stage 1
    EXPECT_EQ(q.all_submodular, was);
    auto* F0 = &q.arcs[0][2 * e];
    EXPECT_EQ(q.head_of(F0), &q.nodes[1][3]);
    EXPECT_TRUE(in_list(q, &q.nodes[0][4], F0));
    EXPECT_TRUE(in_list(q, &q.nodes[1][3], F0 + 1));
    EXPECT_TRUE(in_list(q, &q.nodes[0][3], q.GetArcMate0(F0)));
    EXPECT_TRUE(in_list(q, &q.nodes[1][4], q.GetArcMate0(F0 + 1)));
    q.AddPairwiseToEdge(0, 1, 0, 0, -2, -3, 0);  // back to nothing
    // Edge 1 holds 0, 1, 1, 3 and becomes 0, 5, 5, 3, where 3 <= 10. Its forward arc must move
    // back to the first copy, and so must the links of its mirror pair.
    q.AddPairwiseToEdge(1, 1, 2, 0, 4, 4, 0);    // changes form
    EXPECT_TRUE(q.IsNode0(q.head_of(&q.arcs[0][2])));
    expect_mirrored(q);
    expect_lists_consistent(q);
    EnergyModel m;
    m.n = 5;
    for (const Unary& u : {Unary{0, 1, 4}, Unary{2, 3, -1}, Unary{1, 0, 6}}) m.unary.push_back(u);
    m.pairwise = {
        {0, 1, 0, 3, 2, 0}, {1, 2, 0, 1, 1, 3}, {4, 3, 5, 0, 0, 5}, {1, 0, 0, -2, -3, 0}, {1, 2, 0, 4, 4, 0}};
    expect_same_energy(q, m);
}

// After a max-flow the two copies of an edge can carry different flow; adding
// to the edge must move that difference into the terminals, not lose it.
TYPED_TEST(TermsTyped, StageOneAddToEdgeRebalancesTheMirrorPair) {
    typedef TypeParam R;
    for (int nonsub = 0; nonsub <= 1; ++nonsub) {
        SCOPED_TRACE(nonsub);
        QpboSolver<R> q(2, 1);
        q.CreateNodes(2);
        q.AddUnary(0, 0, -4);
        q.AddUnary(1, 0, 6);
        if (nonsub) q.AddPairwise(0, 1, 3, 0, 0, 2);
        else q.AddPairwise(0, 1, 0, 3, 2, 0);
        q.enter_second_stage(false);
        // Push 1 unit along the mirror forward arc F1: from its tail (source
        // side) to its head (sink side); the energy does not change.
        auto* F1 = &q.arcs[1][0];
        auto* tail = q.head_of(q.sister_of(F1));
        auto* head = q.head_of(F1);
        // Four writes make one push: the tail loses a unit of tr_cap, the head gains it, and the
        // capacity moves from the arc to its sister. Leaving one out would change the energy and
        // spoil the comparison at the end.
        tail->tr_cap -= 1;
        F1->r_cap -= 1;
        q.sister_of(F1)->r_cap += 1;
        head->tr_cap += 1;
        // Makes sure that the copies really differ before the call under test; with equal
        // capacities there would be nothing to rebalance.
        ASSERT_NE(q.arcs[1][0].r_cap, q.arcs[0][0].r_cap);
        EnergyModel m;
        m.n = 2;
        m.unary.push_back({0, 0, -4});
        m.unary.push_back({1, 0, 6});
        m.pairwise = {{0, 1, nonsub ? 3.0 : 0.0, nonsub ? 0.0 : 3.0, nonsub ? 0.0 : 2.0, nonsub ? 2.0 : 0.0}};
        // Neither case changes form. Seen from (0, 1) the addition is 1, 0, 2, 5, which gives 1,
        // 3, 4, 5 with 6 <= 7 and 4, 0, 2, 7 with 11 > 2. The difference must therefore be settled
        // even when the edge keeps its links.
        q.AddPairwiseToEdge(0, 1, 0, 1, 2, 0, 5);
        m.pairwise.push_back({1, 0, 1, 2, 0, 5});
        EXPECT_EQ(q.arcs[1][0].r_cap, q.arcs[0][0].r_cap);
        EXPECT_EQ(q.arcs[1][1].r_cap, q.arcs[0][1].r_cap);
        expect_lists_consistent(q);
        expect_same_energy(q, m);
    }
}

TEST(Terms, PreconditionsEndThroughFatalWithTheirText) {
    QpboSolver<int> q(4, 4);
    q.CreateNodes(3);
    const int e = q.AddPairwise(0, 1, 0, 1, 1, 0);
    struct Case {
        std::string text;
        std::function<void()> call;
    };
    // The public operations say what the caller did wrong; the internal one
    // keeps the expression's text.
    const std::string last_edge = std::to_string(q.GetEdgeCapacity() - 1);
    // The two pointer cases probe both sides of the rule: nodes[0][3] is one past the last
    // variable in use, and nodes[1][0] belongs to the second copy. Edge e + 1 is a valid slot that
    // holds no edge, which has its own message.
    const Case cases[] = {
        {"CreateNodes: the number of variables to add is negative", [&] { q.CreateNodes(-1); }},
        {"AddUnary: variable -1 out of range 0..2", [&] { q.AddUnary(-1, 0, 1); }},
        {"AddUnary: variable 3 out of range 0..2", [&] { q.AddUnary(3, 0, 1); }},
        {"i >= nodes[0] && i < node_last[0]", [&] { q.AddUnary(&q.nodes[0][3], 0, 1); }},
        {"i >= nodes[0] && i < node_last[0]", [&] { q.AddUnary(&q.nodes[1][0], 0, 1); }},
        {"AddPairwise: variable 3 out of range 0..2", [&] { q.AddPairwise(3, 0, 0, 1, 1, 0); }},
        {"AddPairwise: variable -1 out of range 0..2", [&] { q.AddPairwise(-1, 0, 0, 1, 1, 0); }},
        {"AddPairwise: variable 7 out of range 0..2", [&] { q.AddPairwise(0, 7, 0, 1, 1, 0); }},
        {"AddPairwise: a term needs two different variables", [&] { q.AddPairwise(2, 2, 0, 1, 1, 0); }},
        {"AddPairwiseToEdge: edge 1 is not in use", [&] { q.AddPairwiseToEdge(e + 1, 0, 1, 0, 1, 1, 0); }},
        {"AddPairwiseToEdge: edge -1 out of range 0.." + last_edge,
         [&] { q.AddPairwiseToEdge(-1, 0, 1, 0, 1, 1, 0); }},
        {"AddPairwiseToEdge: edge 1000 out of range 0.." + last_edge,
         [&] { q.AddPairwiseToEdge(1000, 0, 1, 0, 1, 1, 0); }},
        {"AddPairwiseToEdge: variable 5 out of range 0..2",
         [&] { q.AddPairwiseToEdge(e, 0, 5, 0, 1, 1, 0); }},
        {"AddPairwiseToEdge: the edge does not join these two variables",
         [&] { q.AddPairwiseToEdge(e, 0, 2, 0, 1, 1, 0); }},
        {"AddPairwiseToEdge: the edge does not join these two variables",
         [&] { q.AddPairwiseToEdge(e, 2, 1, 0, 1, 1, 0); }},
        {"AddPairwiseToEdge: a term needs two different variables",
         [&] { q.AddPairwiseToEdge(e, 1, 1, 0, 1, 1, 0); }},
        {"ReadLabel: variable 3 out of range 0..2", [&] { q.ReadLabel(3); }},
        {"ReadLabel: no labels before Solve", [&] { q.ReadLabel(0); }},
    };
    // The same solver serves all cases, one after the other, so a call that changed something
    // before its check failed would also show in the energy and list checks below.
    for (const Case& c : cases) EXPECT_EQ(fatal_message(c.call), c.text);
    // Nothing was changed by the rejected calls.
    EnergyModel m;
    m.n = 3;
    m.pairwise.push_back({0, 1, 0, 1, 1, 0});
    expect_same_energy(q, m);
    expect_lists_consistent(q);
}
