// The search-tree max-flow: minimum cuts against LEMON's Preflow on the single
// copy and on the paired graph, tree reuse after capacity changes against a
// fresh solve, the recorded changed nodes, the orphan pool's lifetime, the
// bottleneck cases of one augmentation, the invariant checker, and what a run
// allocates (a few pool blocks, whatever the graph's size).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "support/fatal_trap.h"
#include "support/lemon_flow.h"
#include "support/real_types.h"
#include "support/solver_internals.h"

// Every solver here has its internals open (support/solver_internals.h).
template <typename REAL>
using QpboSolver = qpbo::SolverInternals<REAL>;
using qpbo_test::fatal_message;
using qpbo_test::FlowNetwork;

namespace {

// --------------------------------------------------------- network model
// A network given as terms: per variable a source and a sink capacity; per
// pair two capacities, either between the variables' own nodes, or (a cross
// pair: a non-submodular term) from each variable to the other's complement.
struct PairedNet {
    struct Pair {
        int i, j;
        std::int64_t cij, cji;
        bool cross;
    };
    int n = 0;
    std::vector<std::int64_t> s, t;
    std::vector<Pair> pairs;

    // The network of the first copy (cross pairs must be absent).
    FlowNetwork single() const {
        FlowNetwork f(n);
        f.source_cap = s;
        f.sink_cap = t;
        for (const Pair& p : pairs) {
            f.arcs.push_back({p.i, p.j, p.cij});
            f.arcs.push_back({p.j, p.i, p.cji});
        }
        return f;
    }

    // The explicit doubled network: node k for the variable, n + k for its
    // complement; every term's arcs on both copies.
    FlowNetwork doubled() const {
        FlowNetwork f(2 * n);
        for (int k = 0; k < n; ++k) {
            f.source_cap[std::size_t(k)] = s[std::size_t(k)];
            f.sink_cap[std::size_t(k)] = t[std::size_t(k)];
            f.source_cap[std::size_t(n + k)] = t[std::size_t(k)];
            f.sink_cap[std::size_t(n + k)] = s[std::size_t(k)];
        }
        for (const Pair& p : pairs) {
            const int i = p.i, j = p.j, i1 = n + p.i, j1 = n + p.j;
            if (!p.cross) {
                f.arcs.push_back({i, j, p.cij});
                f.arcs.push_back({j, i, p.cji});
                f.arcs.push_back({j1, i1, p.cij});
                f.arcs.push_back({i1, j1, p.cji});
            } else {
                f.arcs.push_back({i, j1, p.cij});
                f.arcs.push_back({j1, i, p.cji});
                f.arcs.push_back({j, i1, p.cij});
                f.arcs.push_back({i1, j, p.cji});
            }
        }
        return f;
    }
};

struct NetCase {
    const char* name;
    bool grid;
    int a, b;               // random: nodes, pairs; grid: width, height
    double terminal_share;  // share of variables with terminal capacities
    double cross_share;     // share of cross pairs
};

PairedNet make_net(const NetCase& c, std::mt19937& rng) {
    PairedNet net;
    std::uniform_int_distribution<int> tcap(-100, 100), ecap(0, 50);
    std::uniform_real_distribution<double> coin(0, 1);
    net.n = c.grid ? c.a * c.b : c.a;
    net.s.assign(std::size_t(net.n), 0);
    net.t.assign(std::size_t(net.n), 0);
    for (int k = 0; k < net.n; ++k) {
        if (coin(rng) >= c.terminal_share) continue;
        const int v = tcap(rng);
        if (v > 0) net.s[std::size_t(k)] = v;
        else net.t[std::size_t(k)] = -v;
        if (coin(rng) < 0.2) {  // both terminals at once
            net.s[std::size_t(k)] += ecap(rng);
            net.t[std::size_t(k)] += ecap(rng);
        }
    }
    auto add_pair = [&](int i, int j) {
        PairedNet::Pair p{i, j, ecap(rng), ecap(rng), coin(rng) < c.cross_share};
        if (p.cross && p.cij + p.cji == 0) p.cij = 1;  // zero cross terms count as submodular
        net.pairs.push_back(p);
    };
    if (c.grid) {
        for (int y = 0; y < c.b; ++y) {
            for (int x = 0; x < c.a; ++x) {
                const int k = y * c.a + x;
                if (x + 1 < c.a) add_pair(k, k + 1);
                if (y + 1 < c.b) add_pair(k, k + c.a);
            }
        }
    } else {
        std::uniform_int_distribution<int> var(0, net.n - 1);
        for (int e = 0; e < c.b; ++e) {
            const int i = var(rng);
            int j;
            do j = var(rng);
            while (j == i);
            add_pair(i, j);
        }
    }
    return net;
}

template <typename REAL>
void build(QpboSolver<REAL>& q, const PairedNet& net) {
    q.CreateNodes(net.n);
    for (int k = 0; k < net.n; ++k) q.AddUnary(k, REAL(net.t[std::size_t(k)]), REAL(net.s[std::size_t(k)]));
    for (const auto& p : net.pairs) {
        if (p.cross) q.AddPairwise(p.i, p.j, REAL(p.cij), 0, 0, REAL(p.cji));
        else q.AddPairwise(p.i, p.j, 0, REAL(p.cij), REAL(p.cji), 0);
    }
}

template <typename REAL>
std::vector<int> sides(QpboSolver<REAL>& q, bool both_copies, int default_segment) {
    std::vector<int> side;
    const int arrays = both_copies ? 2 : 1;
    for (int k = 0; k < arrays; ++k) {
        for (int v = 0; v < q.GetNodeNum(); ++v)
            side.push_back(q.what_segment(&q.nodes[k][v], default_segment));
    }
    return side;
}

// Tree membership of every node of the current stage: 0 free, 1 source, 2 sink.
template <typename REAL>
std::vector<int> membership(QpboSolver<REAL>& q) {
    std::vector<int> m;
    for (int k = 0; k < (q.stage == 1 ? 2 : 1); ++k) {
        for (int v = 0; v < q.GetNodeNum(); ++v) {
            const auto& i = q.nodes[k][v];
            m.push_back(i.parent ? (i.is_sink ? 2 : 1) : 0);
        }
    }
    return m;
}

const NetCase kSingleCases[] = {
    {"random sparse", false, 60, 120, 0.6, 0},
    {"random dense", false, 40, 500, 0.5, 0},
    {"random few terminals", false, 120, 400, 0.05, 0},
    {"grid 24x24", true, 24, 24, 1.0, 0},
    {"grid 41x6", true, 41, 6, 0.7, 0},
};

const NetCase kPairedCases[] = {
    {"random mixed", false, 50, 150, 0.6, 0.3},
    {"random mostly cross", false, 30, 120, 0.5, 0.8},
    {"random submodular, forced pairing", false, 50, 150, 0.6, 0},
    {"grid 16x16 mixed", true, 16, 16, 1.0, 0.3},
    {"grid 20x9 few terminals", true, 20, 9, 0.1, 0.3},
};

// QpboSolver::adoption_rule: how runs from scratch adopt orphans.
const char* const kRuleNames[] = {", adoption by the graph's shape", ", near adoption", ", plain adoption",
                                  ", plain adoption, the first run on the arcs ordered by node"};

template <typename REAL>
class MaxflowTyped : public ::testing::Test {};
TYPED_TEST_SUITE(MaxflowTyped, qpbo_test::RealTypes);

// A paired solve of `net`: Solve, forcing the second stage when every pair is
// submodular.
template <typename REAL>
void paired_solve(QpboSolver<REAL>& q, const PairedNet& net) {
    build(q, net);
    q.all_submodular = false;
    q.Solve();
}

}  // namespace

TYPED_TEST(MaxflowTyped, SingleCopyCutMatchesPreflow) {
    typedef TypeParam REAL;
    for (const NetCase& c : kSingleCases) {
        for (unsigned seed = 0; seed < 8; ++seed) {
            std::mt19937 rng(seed * 7919u + 11u);
            const PairedNet net = make_net(c, rng);
            const FlowNetwork f = net.single();
            const std::int64_t flow = qpbo_test::lemon_max_flow(f);
            for (int rule = 0; rule < 3; ++rule) {
                SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed) + kRuleNames[rule]);
                QpboSolver<REAL> q(net.n, int(net.pairs.size()));
                build(q, net);
                q.adoption_rule = rule;
                q.run_maxflow(false, false);
                ASSERT_EQ(q.stage, 0);
                q.check_consistency(nullptr);
                // Free nodes may lie on either side of a minimum cut.
                EXPECT_EQ(f.cut_capacity(sides(q, false, 0)), flow);
                EXPECT_EQ(f.cut_capacity(sides(q, false, 1)), flow);
            }
        }
    }
}

TYPED_TEST(MaxflowTyped, PairedGraphCutMatchesPreflow) {
    typedef TypeParam REAL;
    for (const NetCase& c : kPairedCases) {
        for (unsigned seed = 0; seed < 8; ++seed) {
            std::mt19937 rng(seed * 104729u + 3u);
            const PairedNet net = make_net(c, rng);
            const FlowNetwork f = net.doubled();
            const std::int64_t flow = qpbo_test::lemon_max_flow(f);
            for (int rule = 0; rule < 4; ++rule) {
                SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed) + kRuleNames[rule]);
                QpboSolver<REAL> q(net.n, int(net.pairs.size()));
                q.adoption_rule = rule;
                paired_solve(q, net);
                ASSERT_EQ(q.stage, 1);
                q.check_consistency(nullptr);
                q.CheckPairedSymmetry();
                EXPECT_EQ(f.cut_capacity(sides(q, true, 0)), flow);
                EXPECT_EQ(f.cut_capacity(sides(q, true, 1)), flow);
            }
        }
    }
}

// A paired graph solved from scratch (as after JoinParallelEdges): the run
// from scratch covers both copies, in either adoption.
TYPED_TEST(MaxflowTyped, PairedGraphFromScratchMatchesPreflow) {
    typedef TypeParam REAL;
    for (const NetCase& c : kPairedCases) {
        for (unsigned seed = 0; seed < 4; ++seed) {
            std::mt19937 rng(seed * 7741u + 19u);
            const PairedNet net = make_net(c, rng);
            const FlowNetwork f = net.doubled();
            const std::int64_t flow = qpbo_test::lemon_max_flow(f);
            for (int rule = 1; rule < 3; ++rule) {
                SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed) + kRuleNames[rule]);
                QpboSolver<REAL> q(net.n, int(net.pairs.size()));
                build(q, net);
                q.enter_second_stage(false);
                q.adoption_rule = rule;
                q.run_maxflow(false, false);
                q.check_consistency(nullptr);
                q.CheckPairedSymmetry();
                EXPECT_EQ(f.cut_capacity(sides(q, true, 0)), flow);
                EXPECT_EQ(f.cut_capacity(sides(q, true, 1)), flow);
            }
        }
    }
}

// The choice of adoption for runs from scratch: random graphs of ten or
// twenty neighbours per node look random; four- and eight-connected grids do
// not, nor do random graphs of four neighbours per node, nor graphs whose
// nodes all have more neighbours than the test samples.
TEST(Maxflow, LooksRandomTellsRandomGraphsFromGrids) {
    struct Shape {
        const char* name;
        int n;
        std::function<void(std::vector<std::pair<int, int>>&, std::mt19937&)> pairs;
        bool random;
    };
    const int W = 64;
    const Shape shapes[] = {
        {"random, 5 terms per node", 4000,
         [](std::vector<std::pair<int, int>>& p, std::mt19937& rng) {
             std::uniform_int_distribution<int> var(0, 3999);
             while (p.size() < 20000) {
                 const int i = var(rng), j = var(rng);
                 if (i != j) p.push_back({i, j});
             }
         },
         true},
        {"grid, four-connected", W * W,
         [](std::vector<std::pair<int, int>>& p, std::mt19937&) {
             for (int y = 0; y < W; ++y)
                 for (int x = 0; x < W; ++x) {
                     if (x + 1 < W) p.push_back({y * W + x, y * W + x + 1});
                     if (y + 1 < W) p.push_back({y * W + x, (y + 1) * W + x});
                 }
         },
         false},
        {"grid, eight-connected", W * W,
         [](std::vector<std::pair<int, int>>& p, std::mt19937&) {
             for (int y = 0; y < W; ++y)
                 for (int x = 0; x < W; ++x) {
                     const int v = y * W + x;
                     if (x + 1 < W) p.push_back({v, v + 1});
                     if (y + 1 < W) p.push_back({v, v + W});
                     if (y + 1 < W && x + 1 < W) p.push_back({v, v + W + 1});
                     if (y + 1 < W && x > 0) p.push_back({v, v + W - 1});
                 }
         },
         false},
        {"random, 10 terms per node", 4000,
         [](std::vector<std::pair<int, int>>& p, std::mt19937& rng) {
             std::uniform_int_distribution<int> var(0, 3999);
             while (p.size() < 40000) {
                 const int i = var(rng), j = var(rng);
                 if (i != j) p.push_back({i, j});
             }
         },
         true},
        {"random, 2 terms per node", 4000,
         [](std::vector<std::pair<int, int>>& p, std::mt19937& rng) {
             std::uniform_int_distribution<int> var(0, 3999);
             while (p.size() < 8000) {
                 const int i = var(rng), j = var(rng);
                 if (i != j) p.push_back({i, j});
             }
         },
         false},
        {"random, 40 terms per node", 1000,
         [](std::vector<std::pair<int, int>>& p, std::mt19937& rng) {
             std::uniform_int_distribution<int> var(0, 999);
             while (p.size() < 40000) {
                 const int i = var(rng), j = var(rng);
                 if (i != j) p.push_back({i, j});
             }
         },
         false},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        std::mt19937 rng(77u);
        std::vector<std::pair<int, int>> pairs;
        shape.pairs(pairs, rng);
        QpboSolver<int> q(shape.n, int(pairs.size()));
        q.CreateNodes(shape.n);
        for (const auto& p : pairs) q.AddPairwise(p.first, p.second, 0, 1, 1, 0);
        EXPECT_EQ(q.looks_random(), shape.random);
    }
}

// Random unary changes, marked on both copies, then a run with tree reuse: the
// cut equals that of a fresh solver built from the changed terms, and (with
// recording) every node whose tree membership changed is in changed_nodes.
TYPED_TEST(MaxflowTyped, TreeReuseMatchesFreshSolve) {
    typedef TypeParam REAL;
    for (const NetCase& c : kPairedCases) {
        for (unsigned seed = 0; seed < 6; ++seed) {
            // The first stage's trees, which the reusing runs take up, from
            // either adoption in turn.
            const int rule = seed < 4 ? 0 : int(seed) - 3;
            SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed) + kRuleNames[rule]);
            std::mt19937 rng(seed * 15485863u + 5u);
            PairedNet net = make_net(c, rng);
            QpboSolver<REAL> q(net.n, int(net.pairs.size()));
            q.adoption_rule = rule;
            paired_solve(q, net);
            std::uniform_int_distribution<int> var(0, net.n - 1), energy(0, 80), count(1, 4);
            std::uniform_real_distribution<double> coin(0, 1);
            for (int round = 0; round < 10; ++round) {
                SCOPED_TRACE("round " + std::to_string(round));
                const int changes = count(rng);
                for (int m = 0; m < changes; ++m) {
                    const int k = var(rng);
                    std::int64_t delta;
                    if (coin(rng) < 0.25) {
                        delta = -std::int64_t(q.nodes[0][k].tr_cap);  // residual becomes exactly 0
                    } else {
                        delta = energy(rng) - energy(rng);
                    }
                    q.AddUnary(k, 0, REAL(delta));
                    if (delta > 0) net.s[std::size_t(k)] += delta;
                    else net.t[std::size_t(k)] -= delta;
                    q.mark_node(&q.nodes[0][k]);
                    q.mark_node(&q.nodes[1][k]);
                }
                if (coin(rng) < 0.5) q.mark_node(&q.nodes[0][var(rng)]);  // marked, unchanged
                const bool record = round % 2 == 0;
                const std::vector<int> before = membership(q);
                // Stamps near the top of their range are renewed at the end of
                // the run; the trees must stay consistent and the runs exact.
                const bool restamp = round == 4 || round == 7;
                if (restamp) q.ts_counter = QpboSolver<REAL>::RESTAMP_AT;
                q.run_maxflow(true, record);
                if (restamp) {
                    EXPECT_EQ(q.ts_counter, 1);
                }
                q.check_consistency(nullptr);
                q.CheckPairedSymmetry();

                const FlowNetwork f = net.doubled();
                const std::int64_t flow = qpbo_test::lemon_max_flow(f);
                ASSERT_EQ(f.cut_capacity(sides(q, true, 0)), flow);
                EXPECT_EQ(f.cut_capacity(sides(q, true, 1)), flow);
                QpboSolver<REAL> fresh(net.n, int(net.pairs.size()));
                paired_solve(fresh, net);
                EXPECT_EQ(f.cut_capacity(sides(fresh, true, 0)), f.cut_capacity(sides(q, true, 0)));

                // changed_nodes: nodes[0] copies, each once, flagged, and a
                // superset of the variables whose membership changed.
                std::set<int> recorded;
                if (q.changed_nodes) {
                    for (auto** p = q.changed_nodes->FirstItem(); p; p = q.changed_nodes->NextItem()) {
                        auto* i = *p;
                        ASSERT_TRUE(q.IsNode0(i));
                        EXPECT_TRUE(i->in_changed_list);
                        EXPECT_TRUE(recorded.insert(int(i - q.nodes[0])).second) << "recorded twice";
                        i->in_changed_list = 0;
                    }
                    q.changed_nodes->Rewind();
                }
                if (!record) {
                    EXPECT_TRUE(recorded.empty());
                    continue;
                }
                const std::vector<int> after = membership(q);
                for (int v = 0; v < net.n; ++v) {
                    if (before[std::size_t(v)] != after[std::size_t(v)] ||
                        before[std::size_t(net.n + v)] != after[std::size_t(net.n + v)]) {
                        EXPECT_TRUE(recorded.count(v)) << "variable " << v << " changed unrecorded";
                    }
                }
            }
        }
    }
}

// One augmentation on source root 0 -> 1 sink root: whichever capacity sets
// the bottleneck ends exactly at 0; a saturated root becomes an orphan, a
// saturated middle arc makes none.
TYPED_TEST(MaxflowTyped, AugmentationBottlenecks) {
    typedef TypeParam REAL;
    const REAL unit = std::is_integral<REAL>::value ? REAL(1) : REAL(0.1);
    struct Case {
        int tr0, cap, tr1;  // in units
        int orphan;         // node orphaned, or -1
    };
    const Case cases[] = {{7, 3, 7, -1}, {1, 3, 7, 0}, {7, 3, 1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.orphan);
        QpboSolver<REAL> q(2, 1);
        q.CreateNodes(2);
        q.AddUnary(0, 0, REAL(c.tr0) * unit);
        q.AddUnary(1, REAL(c.tr1) * unit, 0);
        q.AddPairwise(0, 1, 0, REAL(c.cap) * unit, 0, 0);
        q.init_maxflow();
        auto* a = &q.arcs[0][0];  // 0 -> 1
        q.augment_path(a);
        auto* n0 = &q.nodes[0][0];
        auto* n1 = &q.nodes[0][1];
        if (c.orphan < 0) {
            EXPECT_EQ(a->r_cap, REAL(0));
            EXPECT_EQ(q.orphan_head, nullptr);
            EXPECT_EQ(n0->parent, qpbo::PARENT_TERMINAL);
            EXPECT_EQ(n1->parent, qpbo::PARENT_TERMINAL);
            EXPECT_GT(n0->tr_cap, REAL(0));
            EXPECT_LT(n1->tr_cap, REAL(0));
        } else {
            auto* o = c.orphan == 0 ? n0 : n1;
            auto* other = c.orphan == 0 ? n1 : n0;
            EXPECT_EQ(o->tr_cap, REAL(0));
            EXPECT_EQ(o->parent, qpbo::PARENT_ORPHAN);
            ASSERT_NE(q.orphan_head, nullptr);
            EXPECT_EQ(q.orphan_head->node, o);
            EXPECT_EQ(q.orphan_head->next, nullptr);
            EXPECT_EQ(other->parent, qpbo::PARENT_TERMINAL);
            EXPECT_NE(a->r_cap, REAL(0));
            EXPECT_NE(other->tr_cap, REAL(0));
        }
        EXPECT_EQ(q.arcs[0][1].r_cap, REAL(std::min(c.tr0, std::min(c.cap, c.tr1))) * unit);
    }
}

// A saturated tree arc orphans its child; orphans of the source walk go to the
// front, so the one nearest the root comes first.
TEST(Maxflow, AugmentationOrphansTreeArcs) {
    QpboSolver<int> q(4, 3);
    q.CreateNodes(4);
    q.AddUnary(0, 0, 9);              // source root
    q.AddUnary(3, 9, 0);              // sink root
    q.AddPairwise(0, 1, 0, 2, 0, 0);  // 0 -> 1, cap 2 (bottleneck)
    q.AddPairwise(1, 2, 0, 2, 0, 0);  // 1 -> 2, cap 2 (bottleneck, middle)
    q.AddPairwise(2, 3, 0, 5, 0, 0);  // 2 -> 3
    q.init_maxflow();
    auto* n = q.nodes[0];
    // 1 hangs under 0 in the source tree, 2 under 3 in the sink tree.
    n[1].parent = q.ref_of(&q.arcs[0][1]);  // 1 -> 0
    n[1].is_sink = 0;
    n[1].distance = 2;
    n[2].parent = q.ref_of(&q.arcs[0][4]);  // 2 -> 3
    n[2].is_sink = 1;
    n[2].distance = 2;
    q.make_active(&n[1]);
    q.make_active(&n[2]);
    q.check_consistency(nullptr);
    q.augment_path(&q.arcs[0][2]);  // 1 -> 2
    EXPECT_EQ(q.arcs[0][2].r_cap, 0);
    EXPECT_EQ(q.arcs[0][0].r_cap, 0);
    EXPECT_EQ(n[1].parent, qpbo::PARENT_ORPHAN);
    EXPECT_EQ(n[2].parent, q.ref_of(&q.arcs[0][4]));  // 2 -> 3 keeps capacity 3
    EXPECT_EQ(n[0].tr_cap, 7);
    EXPECT_EQ(n[3].tr_cap, -7);
    ASSERT_NE(q.orphan_head, nullptr);
    EXPECT_EQ(q.orphan_head->node, &n[1]);
    EXPECT_EQ(q.orphan_head->next, nullptr);
    q.process_orphans();  // 1 has no other source neighbour: it goes free
    EXPECT_EQ(n[1].parent, qpbo::REF_NULL);
    EXPECT_EQ(q.orphan_head, nullptr);
}

TEST(Maxflow, NoTerminalsLeavesEveryNodeFree) {
    QpboSolver<double> q(5, 4);
    q.CreateNodes(5);
    for (int k = 0; k + 1 < 5; ++k) q.AddPairwise(k, k + 1, 0, 3, 4, 0);
    q.AddUnary(2, 6, 6);  // no net terminal capacity
    q.run_maxflow(false, false);
    for (int k = 0; k < 5; ++k) {
        EXPECT_EQ(q.what_segment(&q.nodes[0][k], 0), 0);
        EXPECT_EQ(q.what_segment(&q.nodes[0][k], 1), 1);
    }
    EXPECT_EQ(q.queue_front[0], nullptr);
    EXPECT_EQ(q.queue_front[1], nullptr);
    EXPECT_EQ(q.pop_active(), nullptr);
}

TEST(Maxflow, ArclessTerminalNodesStayRoots) {
    QpboSolver<int> q(4, 1);
    q.CreateNodes(4);
    q.AddUnary(0, 0, 5);
    q.AddUnary(1, 3, 0);
    q.AddPairwise(2, 3, 0, 1, 1, 0);
    q.run_maxflow(false, false);
    EXPECT_EQ(q.nodes[0][0].parent, qpbo::PARENT_TERMINAL);
    EXPECT_EQ(q.what_segment(&q.nodes[0][0], 1), 0);
    EXPECT_EQ(q.nodes[0][1].parent, qpbo::PARENT_TERMINAL);
    EXPECT_EQ(q.what_segment(&q.nodes[0][1], 0), 1);
    EXPECT_EQ(q.nodes[0][0].tr_cap, 5);
    EXPECT_EQ(q.nodes[0][1].tr_cap, -3);
}

// The first run of a solver treats both flags as false: no stage check, no
// recording, and the orphan pool is dropped. Later reuse in stage 0 is refused.
TEST(Maxflow, FirstRunIgnoresReuseAndRecording) {
    std::mt19937 rng(7);
    const PairedNet net = make_net({"grid", true, 8, 8, 1.0, 0}, rng);
    QpboSolver<int> q(net.n, int(net.pairs.size()));
    build(q, net);
    q.run_maxflow(true, true);
    EXPECT_EQ(q.maxflow_runs, 1);
    EXPECT_FALSE(q.record_changes);
    EXPECT_EQ(q.changed_nodes, nullptr);
    EXPECT_EQ(q.orphan_pool, nullptr);
    const FlowNetwork f = net.single();
    EXPECT_EQ(f.cut_capacity(sides(q, false, 0)), qpbo_test::lemon_max_flow(f));
    EXPECT_EQ(fatal_message([&] { q.run_maxflow(true, false); }), "stage == 1");
}

// The pool survives reusing runs, except one that starts when maxflow_runs is
// a multiple of 64, and never a run without reuse.
TEST(Maxflow, OrphanPoolLifetime) {
    std::mt19937 rng(9);
    const PairedNet net = make_net({"grid", true, 6, 6, 1.0, 0.3}, rng);
    QpboSolver<int> q(net.n, int(net.pairs.size()));
    paired_solve(q, net);  // run 0 without reuse, run 1 with
    EXPECT_EQ(q.maxflow_runs, 2);
    EXPECT_NE(q.orphan_pool, nullptr);
    while (q.maxflow_runs < 64) {
        q.mark_node(&q.nodes[0][q.maxflow_runs % net.n]);
        q.run_maxflow(true, false);
        ASSERT_NE(q.orphan_pool, nullptr) << q.maxflow_runs;
    }
    q.run_maxflow(true, false);  // starts at 64
    EXPECT_EQ(q.orphan_pool, nullptr);
    q.run_maxflow(true, false);
    EXPECT_NE(q.orphan_pool, nullptr);
    q.run_maxflow(false, false);
    EXPECT_EQ(q.orphan_pool, nullptr);
    EXPECT_EQ(q.maxflow_runs, 67);
    q.check_consistency(nullptr);
}

// A marked node whose variable is removed is passed over untouched.
TEST(Maxflow, MarkedRemovedNodeIsSkipped) {
    std::mt19937 rng(3);
    PairedNet net = make_net({"grid", true, 5, 5, 1.0, 0.3}, rng);
    QpboSolver<int> q(net.n + 1, int(net.pairs.size()));
    build(q, net);
    const int k = q.CreateNodes(1);  // no terms
    q.all_submodular = false;
    q.Solve();
    auto* i0 = &q.nodes[0][k];
    auto* i1 = &q.nodes[1][k];
    ASSERT_EQ(i0->parent, qpbo::REF_NULL);
    i0->is_removed = 1;
    q.AddUnary(k, 0, 5);
    q.mark_node(i0);
    q.mark_node(i1);
    q.mark_node(&q.nodes[0][0]);
    q.run_maxflow(true, false);
    for (auto* i : {i0, i1}) {
        EXPECT_EQ(i->parent, qpbo::REF_NULL);
        EXPECT_TRUE(i->marked);
        EXPECT_NE(i->queue_next, qpbo::REF_NULL);
    }
    EXPECT_FALSE(q.nodes[0][0].marked);
    EXPECT_EQ(q.nodes[0][0].queue_next, qpbo::REF_NULL);
}

// Recording: nodes[0] copies only, each once while flagged; nothing from runs
// that do not record.
TEST(Maxflow, ChangedNodesRecordsEachVariableOnce) {
    std::mt19937 rng(21);
    const PairedNet net = make_net({"random", false, 40, 120, 0.8, 0.4}, rng);
    QpboSolver<int> q(net.n, int(net.pairs.size()));
    paired_solve(q, net);
    auto count = [&] {
        int c = 0;
        if (!q.changed_nodes) return 0;
        for (auto** p = q.changed_nodes->FirstItem(); p; p = q.changed_nodes->NextItem()) ++c;
        return c;
    };
    int runs_recorded = 0;
    std::set<int> seen;
    for (int round = 0; round < 20; ++round) {
        const int v = int(rng() % unsigned(net.n));
        q.AddUnary(v, 0, (round % 2 ? 1 : -1) * 150);
        q.mark_node(&q.nodes[0][v]);
        q.mark_node(&q.nodes[1][v]);
        const bool record = round % 3 != 2;
        const int before = count();
        q.run_maxflow(true, record);
        if (!record) {
            EXPECT_EQ(count(), before);
        }
        runs_recorded += record;
    }
    ASSERT_NE(q.changed_nodes, nullptr);
    for (auto** p = q.changed_nodes->FirstItem(); p; p = q.changed_nodes->NextItem()) {
        ASSERT_TRUE(q.IsNode0(*p));
        EXPECT_TRUE((*p)->in_changed_list);
        EXPECT_TRUE(seen.insert(int(*p - q.nodes[0])).second);
    }
    EXPECT_GT(runs_recorded, 0);
    EXPECT_FALSE(seen.empty());
    // A full run clears the flags.
    q.run_maxflow(false, false);
    for (int v = 0; v < net.n; ++v) EXPECT_FALSE(q.nodes[0][v].in_changed_list);
}

// The checker: passes on a solved graph, and names the first broken invariant.
TEST(Maxflow, CheckConsistencyNamesBrokenInvariants) {
    typedef QpboSolver<int> Q;
    // Component A: 0 (source surplus) - 1 - 2; component B: 3 - 4 - 5 (sink
    // surplus); 6 and 7 have no terms.
    auto make = [](Q& q) {
        q.CreateNodes(8);
        q.AddUnary(0, 0, 10);
        q.AddUnary(2, 3, 0);
        q.AddUnary(3, 0, 4);
        q.AddUnary(5, 10, 0);
        q.AddPairwise(0, 1, 0, 5, 5, 0);
        q.AddPairwise(1, 2, 0, 5, 5, 0);
        q.AddPairwise(3, 4, 0, 5, 5, 0);
        q.AddPairwise(4, 5, 0, 5, 5, 0);
        q.run_maxflow(false, false);
    };
    struct Case {
        const char* text;
        void (*mutate)(Q& q);
    };
    const Case cases[] = {
        {"a removed node still has arcs (first is not null)", [](Q& q) { q.nodes[0][1].is_removed = 1; }},
        {"a removed node (either copy) is queued",
         [](Q& q) {
             q.mark_node(&q.nodes[0][6]);
             q.nodes[0][6].is_removed = 1;
         }},
        {"an active queue does not end, self-linked, at its queue_last",
         [](Q& q) {
             q.mark_node(&q.nodes[0][6]);
             q.mark_node(&q.nodes[0][7]);
             q.queue_last[1] = &q.nodes[0][6];
         }},
        {"nodes with queue_next set and nodes reached along the queues differ in number",
         [](Q& q) { q.nodes[0][6].queue_next = q.ref_of(&q.nodes[0][6]); }},
        {"a source root has no source capacity", [](Q& q) { q.nodes[0][0].tr_cap = 0; }},
        {"a sink root has no sink capacity", [](Q& q) { q.nodes[0][5].tr_cap = 0; }},
        {"a source-tree node has no residual capacity from its parent (sister of its parent arc)",
         [](Q& q) { q.sister_of(q.arc_at(q.nodes[0][1].parent))->r_cap = 0; }},
        {"a sink-tree node has no residual capacity to its parent (its parent arc)",
         [](Q& q) { q.arc_at(q.nodes[0][4].parent)->r_cap = 0; }},
        {"a passive source-tree node has sink capacity",
         [](Q& q) {
             q.nodes[0][1].tr_cap = -1;  // a passive source node with a sink link
         }},
        {"a passive source-tree node has residual capacity out of its tree",
         [](Q& q) {
             q.nodes[0][2].parent = qpbo::REF_NULL;  // 1 -> 2 has capacity
         }},
        {"a passive sink-tree node has source capacity", [](Q& q) { q.nodes[0][4].tr_cap = 1; }},
        {"a passive sink-tree node has residual capacity from outside its tree",
         [](Q& q) { q.nodes[0][3].parent = qpbo::REF_NULL; }},
        {"a tree node has a newer stamp than its parent",
         [](Q& q) { q.nodes[0][1].stamp = q.nodes[0][0].stamp + 1; }},
        {"a tree node is no farther than its parent, same stamp",
         [](Q& q) {
             q.nodes[0][1].stamp = q.nodes[0][0].stamp;
             q.nodes[0][1].distance = q.nodes[0][0].distance;
         }},
    };
    {
        Q q(8, 4);
        make(q);
        // The layout the cases rely on.
        ASSERT_EQ(q.nodes[0][0].parent, qpbo::PARENT_TERMINAL);
        ASSERT_EQ(q.what_segment(&q.nodes[0][1], -1), 0);
        ASSERT_EQ(q.what_segment(&q.nodes[0][2], -1), 0);
        ASSERT_EQ(q.what_segment(&q.nodes[0][3], -1), 1);
        ASSERT_EQ(q.what_segment(&q.nodes[0][4], -1), 1);
        ASSERT_EQ(q.what_segment(&q.nodes[0][6], -1), -1);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Q q(8, 4);
        make(q);
        EXPECT_EQ(fatal_message([&] { q.check_consistency(nullptr); }), "<returned>");
        c.mutate(q);
        EXPECT_EQ(fatal_message([&] { q.check_consistency(nullptr); }), c.text);
    }
    // A current node that is not self-linked.
    Q q(8, 4);
    make(q);
    EXPECT_EQ(fatal_message([&] { q.check_consistency(&q.nodes[0][6]); }),
              "the current node is not self-linked");
}

namespace {

long allocations_during(const std::function<void()>& f) {
    const long before = qpbo::allocation_count();
    f();
    return qpbo::allocation_count() - before;
}

// The max-flow takes its orphan items and recorded nodes from pools that grow
// by chunks of 128, and the weak-persistency search works in fields of the
// records: a solve allocates each run's orphan pool and its first chunk,
// whatever the size of the grid, and the search allocates nothing. A run with
// tree reuse starts from the pool it kept; recording adds its stack and one
// chunk per 128 recorded nodes.
TEST(Maxflow, AllocatesNothingPerNodeOrArc) {
    struct Row {
        const char* name;
        double cross_share;  // > 0: the solve enters the second stage
        int stage;
    };
    for (const Row& row : {Row{"submodular", 0.0, 0}, Row{"non-submodular", 0.3, 1}}) {
        SCOPED_TRACE(row.name);
        std::vector<long> solve_counts;
        for (int width : {50, 200, 400}) {
            SCOPED_TRACE("width " + std::to_string(width));
            std::mt19937 rng(static_cast<std::uint32_t>(width));
            const PairedNet net = make_net({"grid", true, width, width, 1.0, row.cross_share}, rng);
            QpboSolver<int> q(net.n, int(net.pairs.size()));
            build(q, net);
            solve_counts.push_back(allocations_during([&] { q.Solve(); }));
            ASSERT_EQ(q.stage, row.stage);
            EXPECT_LE(solve_counts.back(), 2 * (row.stage + 1));
            EXPECT_EQ(allocations_during([&] { q.FindWeakPersistencies(); }), 0);
            if (q.stage == 0) continue;  // reuse needs the paired graph

            std::uniform_int_distribution<int> var(0, net.n - 1), energy(-200, 200);
            for (const bool record : {false, true}) {
                for (int m = 0; m < 30; ++m) {
                    const int k = var(rng);
                    q.AddUnary(k, 0, energy(rng));
                    q.mark_node(&q.nodes[0][k]);
                    q.mark_node(&q.nodes[1][k]);
                }
                const long reuse = allocations_during([&] { q.run_maxflow(true, record); });
                long recorded = 0;
                if (q.changed_nodes) {
                    for (auto** p = q.changed_nodes->FirstItem(); p; p = q.changed_nodes->NextItem()) {
                        (*p)->in_changed_list = 0;
                        ++recorded;
                    }
                    q.changed_nodes->Rewind();
                }
                EXPECT_EQ(recorded > 0, record);
                // The orphan pool again (if the run dropped it) and, when
                // recording, the changed-node stack with its chunks.
                EXPECT_LE(reuse, 2 + (record ? 1 + (recorded + 127) / 128 : 0)) << "record " << record;
            }
        }
        EXPECT_EQ(solve_counts, std::vector<long>(3, solve_counts[0]));
    }
}

// Capacities whose sums round: terms with entries from the smallest
// subnormal to far above the mantissa's range, mixed in one graph (half of
// the graphs with their parallel edges merged), solved and then changed and
// run again with tree reuse (with and without recording). An augmentation or
// a change can then leave a capacity as it was, and a merge can leave an arc
// a rounding below zero; every run must still end, with trees that pass the
// invariant check (no active node left, no residual arc out of a passive
// node's tree).
template <typename REAL>
class MaxflowRounding : public ::testing::Test {};
typedef ::testing::Types<float, double> FloatingReals;
TYPED_TEST_SUITE(MaxflowRounding, FloatingReals);

TYPED_TEST(MaxflowRounding, RunsEndAtAnyMixOfMagnitudes) {
    typedef TypeParam REAL;
    const int lowest = std::numeric_limits<REAL>::min_exponent - std::numeric_limits<REAL>::digits;
    const int highest = std::numeric_limits<REAL>::max_exponent / 2;
    std::mt19937 rng(77);
    std::uniform_int_distribution<int> exponent(lowest, highest), kind(0, 5);
    const auto draw = [&]() -> REAL {
        switch (kind(rng)) {
            case 0:
                return 0;
            case 1:
                return REAL(std::ldexp(1.0, std::numeric_limits<REAL>::digits));  // where +1 is lost
            case 2:
                return REAL(1);
            default: {
                const REAL v = REAL(std::ldexp(1.0 + double(rng() % 1000) / 1000, exponent(rng)));
                return rng() % 2 ? v : -v;
            }
        }
    };
    for (int graph = 0; graph < 40; ++graph) {
        SCOPED_TRACE("graph " + std::to_string(graph));
        const int n = 4 + int(rng() % 20);
        QpboSolver<REAL> q(n, 3 * n);
        q.CreateNodes(n);
        for (int k = 0; k < n; ++k) q.AddUnary(k, draw(), draw());
        for (int t = 0; t < 3 * n; ++t) {
            const int i = int(rng() % unsigned(n)), j = int(rng() % unsigned(n));
            if (i != j) q.AddPairwise(i, j, draw(), draw(), draw(), draw());
        }
        if (graph % 2) q.JoinParallelEdges();
        q.Solve();
        q.check_consistency(nullptr);
        for (int round = 0; round < 20; ++round) {
            const int k = int(rng() % unsigned(n));
            q.AddUnary(k, 0, draw());
            q.mark_node(&q.nodes[0][k]);
            q.mark_node(&q.nodes[1][k]);
            q.run_maxflow(true, round % 2 == 0);
            q.check_consistency(nullptr);
            if (q.changed_nodes) {
                for (auto** p = q.changed_nodes->FirstItem(); p; p = q.changed_nodes->NextItem())
                    (*p)->in_changed_list = 0;
                q.changed_nodes->Rewind();
            }
        }
    }
}

// An arc that a rounding left just below zero (merging parallel edges of
// floating energies can) is saturated, not residual: no tree grows over it
// and no path is augmented through it, whichever side it faces.
TYPED_TEST(MaxflowRounding, NegativeCapacityCountsAsSaturated) {
    typedef TypeParam REAL;
    for (const REAL below : {-std::numeric_limits<REAL>::denorm_min(), REAL(-1)}) {
        for (int arc = 0; arc < 2; ++arc) {
            SCOPED_TRACE("arc " + std::to_string(arc) + " at " + std::to_string(double(below)));
            // 0 (source 5) -> 1 (sink 5) with capacity 3, 1 -> 0 with 2.
            QpboSolver<REAL> q(2, 1);
            q.CreateNodes(2);
            q.AddUnary(0, 0, 5);
            q.AddUnary(1, 5, 0);
            q.AddPairwise(0, 1, 0, 3, 2, 0);
            q.arcs[0][arc].r_cap = below;
            q.Solve();
            q.check_consistency(nullptr);
            // Blocked forward arc: no flow. Blocked reverse arc: the 3 of the
            // forward arc flow as without it.
            if (arc == 0) {
                EXPECT_EQ(q.arcs[0][0].r_cap, below);
            }
            EXPECT_EQ(q.nodes[0][0].tr_cap, arc == 0 ? REAL(5) : REAL(2));
        }
    }
}

}  // namespace
