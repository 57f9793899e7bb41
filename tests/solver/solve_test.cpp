// The two-stage solve against brute force, the warm starts before the first
// stage, the mirrored second copy that enter_second_stage builds (with and
// without the trees) and the run that resumes its trees, the balance check
// between the copies, and the label encoding.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/energy_model.h"
#include "support/fatal_trap.h"
#include "support/network_state.h"
#include "support/real_types.h"
#include "support/solver_state.h"
#include "support/solver_internals.h"

// Every solver here has its internals open (support/solver_internals.h).
template <typename REAL>
using QpboSolver = qpbo::SolverInternals<REAL>;
using qpbo_test::EnergyModel;
using qpbo_test::fatal_message;
using qpbo_test::load;
using qpbo_test::RandomEnergyOptions;

namespace {

struct EnergyCase {
    const char* name;
    RandomEnergyOptions options;
};

RandomEnergyOptions opts(int n, int terms, double nonsub, int isolated = 0, double repeat = 0.1,
                         bool unary = true) {
    RandomEnergyOptions o;
    o.n = n;
    o.terms = terms;
    o.nonsub_fraction = nonsub;
    o.isolated = isolated;
    o.repeat_pairs = repeat;
    o.unary = unary;
    return o;
}

const EnergyCase kEnergyCases[] = {
    {"submodular", opts(9, 16, 0.0)},
    {"submodular, isolated variables", opts(10, 12, 0.0, 3)},
    {"mixed", opts(9, 16, 0.3)},
    {"mostly non-submodular", opts(8, 14, 0.8)},
    {"mixed, isolated variables", opts(10, 12, 0.3, 3)},
    {"repeated pairs", opts(8, 18, 0.3, 0, 0.5)},
    {"pairwise terms only", opts(9, 14, 0.4, 0, 0.1, false)},
    {"dense", opts(7, 30, 0.3)},
};

template <typename REAL>
class SolveTyped : public ::testing::Test {};
TYPED_TEST_SUITE(SolveTyped, qpbo_test::RealTypes);

}  // namespace

// Every energy: Solve labels completely and minimally when all terms are
// submodular; otherwise one minimiser agrees with all its labels at once.
// The same holds when the paired graph is built first without trees (one
// full run then), and a second Solve changes nothing.
TYPED_TEST(SolveTyped, AgainstBruteForce) {
    typedef TypeParam REAL;
    for (const EnergyCase& c : kEnergyCases) {
        for (unsigned seed = 0; seed < 120; ++seed) {
            SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed));
            std::mt19937 rng(seed * 2654435761u + 1u);
            const EnergyModel m = qpbo_test::random_energy(rng, c.options);
            const bool sub = qpbo_test::all_terms_submodular(m);
            const long double best = m.minimum();

            QpboSolver<REAL> q(m.n, int(m.pairwise.size()));
            load(q, m);
            q.Solve();
            ASSERT_EQ(q.stage, sub ? 0 : 1);
            EXPECT_EQ(q.maxflow_runs, sub ? 1 : 2);
            q.check_consistency(nullptr);
            q.CheckPairedSymmetry();
            const std::vector<int> x = qpbo_test::read_labels(q);
            for (int k = 0; k < m.n; ++k) {
                const int s0 = q.what_segment(&q.nodes[0][k], 0);
                if (sub) {
                    ASSERT_EQ(x[std::size_t(k)], s0);
                    continue;
                }
                const int s1 = q.what_segment(&q.nodes[1][k], 0);
                ASSERT_EQ(x[std::size_t(k)], s0 == s1 ? -1 : s0) << "variable " << k;
            }
            if (sub) {
                EXPECT_EQ(m.evaluate(x), best);
            } else {
                EXPECT_TRUE(m.some_minimiser_agrees(x));
            }
            for (int k = m.n - c.options.isolated; k < m.n; ++k) {
                EXPECT_EQ(x[std::size_t(k)], sub ? 0 : -1) << "variable without terms " << k;
                if (!sub) {
                    EXPECT_EQ(q.nodes[0][k].parent, qpbo::REF_NULL);
                    EXPECT_EQ(q.nodes[1][k].parent, qpbo::REF_NULL);
                }
            }

            // Again: one full run from the residuals finds no more flow and the
            // same trees.
            q.Solve();
            EXPECT_EQ(q.maxflow_runs, sub ? 2 : 3);
            EXPECT_EQ(qpbo_test::read_labels(q), x);

            // Paired graph built before any flow, without trees.
            QpboSolver<REAL> p(m.n, int(m.pairwise.size()));
            load(p, m);
            p.enter_second_stage(false);
            EXPECT_EQ(p.queue_front[1], nullptr);  // nothing marked
            p.CheckPairedSymmetry();
            p.Solve();
            EXPECT_EQ(p.maxflow_runs, 1);
            p.check_consistency(nullptr);
            p.CheckPairedSymmetry();
            EXPECT_TRUE(m.some_minimiser_agrees(qpbo_test::read_labels(p)));
        }
    }
}

// The second copy mirrors the first stage's graph, flow and trees, and the
// endpoints of the non-submodular arcs wait, marked, in marking order.
TYPED_TEST(SolveTyped, SecondStageMirrorsFirst) {
    typedef TypeParam REAL;
    typedef typename QpboSolver<REAL>::Node Node;
    typedef typename QpboSolver<REAL>::Arc Arc;
    for (unsigned seed = 0; seed < 40; ++seed) {
        for (const bool reuse : {true, false}) {
            SCOPED_TRACE("seed " + std::to_string(seed) + (reuse ? " with trees" : " without trees"));
            std::mt19937 rng(seed + 77u);
            const EnergyModel m = qpbo_test::random_energy(rng, opts(12, 24, 0.3, 1, 0.2));
            QpboSolver<REAL> q(m.n, 4);  // grows the arc arrays while loading
            load(q, m);
            q.run_maxflow(false, false);
            const std::vector<Node> first(q.nodes[0], q.nodes[0] + m.n);
            q.enter_second_stage(reuse);
            ASSERT_EQ(q.stage, 1);
            ASSERT_EQ(q.node_last[1], q.nodes[1] + m.n);

            for (int k = 0; k < m.n; ++k) {
                const Node& i = first[std::size_t(k)];
                const Node& _i = q.nodes[1][k];
                EXPECT_EQ(_i.tr_cap, -i.tr_cap);
                if (!reuse) {
                    EXPECT_EQ(_i.parent, qpbo::REF_NULL);
                    continue;
                }
                EXPECT_EQ(_i.is_sink, i.is_sink ? 0u : 1u);
                EXPECT_EQ(_i.stamp, i.stamp);
                EXPECT_EQ(_i.distance, i.distance);
                if (i.parent == qpbo::REF_NULL || i.parent == qpbo::PARENT_TERMINAL) {
                    EXPECT_EQ(_i.parent, i.parent);
                } else {
                    Arc* mirror = q.GetArcMate0(q.sister_of(q.arc_at(i.parent)));
                    EXPECT_EQ(_i.parent, q.ref_of(mirror));
                }
            }

            // Arcs: mates mirrored, every used arc in its tail's list exactly once.
            std::vector<Node*> expected_marks;
            std::set<Node*> marked;
            auto mark = [&](Node* v) {
                if (marked.insert(v).second) expected_marks.push_back(v);
            };
            int used = 0;
            for (int e = 0; e < q.GetEdgeCapacity(); ++e) {
                Arc* a0 = &q.arcs[0][2 * e];
                if (!a0->sister) continue;
                used += 4;
                Arc* b0 = q.sister_of(a0);
                Arc* a1 = &q.arcs[1][2 * e];
                Arc* b1 = q.sister_of(a1);
                ASSERT_EQ(b1, a1 + 1);
                ASSERT_EQ(q.sister_of(b1), a1);
                EXPECT_EQ(q.head_of(a1), q.GetMate(q.head_of(b0)));  // from mate(head) to mate(tail)
                EXPECT_EQ(q.head_of(b1), q.GetMate(q.head_of(a0)));
                EXPECT_EQ(a1->r_cap, a0->r_cap);
                EXPECT_EQ(b1->r_cap, b0->r_cap);
                if (!q.IsNode0(q.head_of(a0))) {
                    Node* i = q.head_of(b0);
                    Node* _j = q.head_of(a0);
                    mark(i);
                    mark(q.GetMate0(i));
                    mark(q.GetMate1(_j));
                    mark(_j);
                }
            }
            int listed = 0;
            std::set<Arc*> seen;
            for (int k = 0; k < 2; ++k) {
                for (Node* v = q.nodes[k]; v < q.node_last[k]; ++v) {
                    for (Arc* a = q.first_of(v); a; a = q.next_of(a)) {
                        ++listed;
                        EXPECT_TRUE(seen.insert(a).second);
                        EXPECT_EQ(q.head_of(q.sister_of(a)), v) << "arc in the list of a node not its tail";
                    }
                }
            }
            EXPECT_EQ(listed, used);

            std::vector<Node*> queued;
            for (Node* v = q.queue_front[1]; v;) {
                queued.push_back(v);
                EXPECT_TRUE(v->marked);
                Node* next = q.node_at(v->queue_next);
                if (next == v) break;
                v = next;
            }
            if (reuse) {
                EXPECT_EQ(queued, expected_marks);
                q.check_consistency(nullptr);
            } else {
                EXPECT_TRUE(queued.empty());
            }
            q.CheckPairedSymmetry();
        }
    }
}

// The pushes before the first stage rewrite the first copy without changing
// the energy of any labelling, and the paired graph built from it still
// encodes the model.
TYPED_TEST(SolveTyped, WarmStartsKeepEveryEnergy) {
    typedef TypeParam REAL;
    int cross_pushes = 0;  // seeds where the cross pass moved flow
    for (const EnergyCase& c : kEnergyCases) {
        for (unsigned seed = 0; seed < 40; ++seed) {
            SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed));
            std::mt19937 rng(seed * 40503u + 9u);
            const EnergyModel m = qpbo_test::random_energy(rng, c.options);
            QpboSolver<REAL> q(m.n, int(m.pairwise.size()));
            load(q, m);
            std::vector<long double> before;
            for (std::uint32_t code = 0; code < (1u << m.n); ++code)
                before.push_back(qpbo_test::copy_energy(q, 0, qpbo_test::labelling_of(m.n, code)));
            std::vector<REAL> tr;
            for (int k = 0; k < m.n; ++k) tr.push_back(q.nodes[0][k].tr_cap);
            q.push_cross_paths();
            for (int k = 0; k < m.n; ++k) {
                if (q.nodes[0][k].tr_cap != tr[std::size_t(k)]) {
                    ++cross_pushes;
                    break;
                }
            }
            q.push_short_paths();
            for (std::uint32_t code = 0; code < (1u << m.n); ++code)
                ASSERT_EQ(qpbo_test::copy_energy(q, 0, qpbo_test::labelling_of(m.n, code)), before[code])
                    << "labelling " << code;
            q.enter_second_stage(false);
            q.CheckPairedSymmetry();
            qpbo_test::expect_paired_cut_encodes(q, m);
        }
    }
    EXPECT_GT(cross_pushes, 0);
}

// The second stage resumes the first stage's trees: it ends with consistent
// trees, nothing marked or queued, and the labels of a solve of the paired
// graph from scratch; without an earlier run it is a run from scratch.
TYPED_TEST(SolveTyped, SecondStageResumesTrees) {
    typedef TypeParam REAL;
    typedef typename QpboSolver<REAL>::Node Node;
    for (const EnergyCase& c : kEnergyCases) {
        for (unsigned seed = 0; seed < 60; ++seed) {
            SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed));
            std::mt19937 rng(seed * 69069u + 17u);
            const EnergyModel m = qpbo_test::random_energy(rng, c.options);

            QpboSolver<REAL> fresh(m.n, int(m.pairwise.size()));
            load(fresh, m);
            fresh.enter_second_stage(false);
            fresh.Solve();
            const std::vector<int> expected = qpbo_test::read_labels(fresh);

            QpboSolver<REAL> q(m.n, int(m.pairwise.size()));
            load(q, m);
            q.run_maxflow(false, false);
            q.enter_second_stage(true);
            q.continue_maxflow();
            EXPECT_EQ(q.maxflow_runs, 2);
            q.check_consistency(nullptr);
            q.CheckPairedSymmetry();
            EXPECT_EQ(q.queue_front[0], nullptr);
            EXPECT_EQ(q.queue_front[1], nullptr);
            for (int k = 0; k < 2; ++k)
                for (Node* v = q.nodes[k]; v < q.node_last[k]; ++v) EXPECT_FALSE(v->marked);
            for (int k = 0; k < m.n; ++k) {
                const int s0 = q.what_segment(&q.nodes[0][k], 0);
                const int s1 = q.what_segment(&q.nodes[1][k], 0);
                EXPECT_EQ(s0 == s1 ? -1 : s0, expected[std::size_t(k)]) << "variable " << k;
            }

            QpboSolver<REAL> p(m.n, int(m.pairwise.size()));
            load(p, m);
            p.enter_second_stage(true);  // no trees yet
            p.continue_maxflow();
            EXPECT_EQ(p.maxflow_runs, 1);
            p.check_consistency(nullptr);
            for (int k = 0; k < m.n; ++k) {
                const int s0 = p.what_segment(&p.nodes[0][k], 0);
                const int s1 = p.what_segment(&p.nodes[1][k], 0);
                EXPECT_EQ(s0 == s1 ? -1 : s0, expected[std::size_t(k)]) << "variable " << k;
            }
        }
    }
}

TEST(Solve, BalanceCheckFindsBrokenMirror) {
    std::mt19937 rng(5);
    const EnergyModel m = qpbo_test::random_energy(rng, opts(8, 14, 0.5));
    QpboSolver<int> q(m.n, int(m.pairwise.size()));
    load(q, m);
    q.nodes[1][0].tr_cap = 12345;  // stage 0: the second copy is not looked at
    EXPECT_EQ(fatal_message([&] { q.CheckPairedSymmetry(); }), "<returned>");
    q.Solve();
    ASSERT_EQ(q.stage, 1);
    EXPECT_EQ(fatal_message([&] { q.CheckPairedSymmetry(); }), "<returned>");
    q.nodes[1][3].tr_cap += 1;
    EXPECT_EQ(fatal_message([&] { q.CheckPairedSymmetry(); }), "0");
    q.nodes[1][3].tr_cap -= 1;
    q.nodes[0][3].is_removed = 1;  // removed variables are not compared
    q.nodes[1][3].tr_cap += 1;
    EXPECT_EQ(fatal_message([&] { q.CheckPairedSymmetry(); }), "<returned>");
}

TEST(Solve, LabelEncoding) {
    QpboSolver<int> q(3, 1);
    q.CreateNodes(3);
    EXPECT_EQ(fatal_message([&] { q.ReadLabel(0); }), "ReadLabel: no labels before Solve");
    q.Solve();
    EXPECT_EQ(q.ReadLabel(0), 0);  // no terms: the source side
    q.nodes[0][1].label = -1;      // both bits set
    EXPECT_EQ(q.ReadLabel(1), -1);
    q.nodes[0][2].label = 1;
    EXPECT_EQ(q.ReadLabel(2), 1);
    EXPECT_EQ(fatal_message([&] { q.ReadLabel(3); }), "ReadLabel: variable 3 out of range 0..2");
    EXPECT_EQ(fatal_message([&] { q.ReadLabel(-1); }), "ReadLabel: variable -1 out of range 0..2");
    q.Clear();
    q.CreateNodes(1);
    EXPECT_EQ(fatal_message([&] { q.ReadLabel(0); }), "ReadLabel: no labels before Solve");
}

TEST(Solve, NoVariables) {
    QpboSolver<double> q(0, 0);
    q.Solve();
    EXPECT_EQ(q.maxflow_runs, 1);
    EXPECT_EQ(q.stage, 0);
}

// Forcing the second stage on a submodular energy: labelled variables take
// their values in a minimiser, whatever the mirrored copy does with ties.
TEST(Solve, ForcedSecondStage) {
    for (unsigned seed = 0; seed < 60; ++seed) {
        std::mt19937 rng(seed + 1000u);
        const EnergyModel m = qpbo_test::random_energy(rng, opts(9, 14, 0.0, 2));
        QpboSolver<std::int64_t> q(m.n, int(m.pairwise.size()));
        load(q, m);
        q.all_submodular = false;
        q.Solve();
        ASSERT_EQ(q.stage, 1);
        q.check_consistency(nullptr);
        q.CheckPairedSymmetry();
        EXPECT_TRUE(m.some_minimiser_agrees(qpbo_test::read_labels(q))) << seed;
        for (int k = m.n - 2; k < m.n; ++k) EXPECT_EQ(q.ReadLabel(k), -1);
    }
}
