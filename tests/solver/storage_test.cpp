// Storage of the paired graph: capacities, edge ids and the free list, Clear,
// growth of both blocks in both stages, the copy constructor, precondition
// exits and exhausted memory.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <random>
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
int node_capacity(const QpboSolver<REAL>& q) {
    return int(q.node_max[0] - q.nodes[0]);
}

// The layout invariants that hold between any two operations.
template <typename REAL>
void expect_layout(const QpboSolver<REAL>& q) {
    const int c = node_capacity(q);
    EXPECT_EQ(q.nodes[0], q.node_block + 1);
    EXPECT_EQ(q.nodes[1], q.nodes[0] + c);
    EXPECT_EQ(q.node_max[0], q.nodes[1]);
    EXPECT_EQ(q.node_max[1], q.nodes[1] + c);
    EXPECT_EQ(q.node_shift, c);
    EXPECT_EQ(q.node_last[0], q.nodes[0] + q.node_num);
    EXPECT_EQ(q.node_last[1], q.nodes[1] + (q.stage == 1 ? q.node_num : 0));
    const int a = int(q.arc_end[0] - q.arcs[0]);
    EXPECT_EQ(a % 2, 0);
    EXPECT_EQ(q.arcs[0], q.arc_block + 1);
    EXPECT_EQ(q.arcs[1], q.arc_end[0]);
    EXPECT_EQ(q.arc_end[1], q.arcs[1] + a);
    EXPECT_EQ(q.arc_mate_shift, a);
    EXPECT_EQ(q.GetEdgeCapacity(), a / 2);
    EXPECT_EQ(q.GetNodeNum(), q.node_num);
    for (int k = 0; k < q.node_num; ++k) {
        EXPECT_EQ(q.GetMate0(&q.nodes[0][k]), &q.nodes[1][k]);
        EXPECT_EQ(q.GetMate1(&q.nodes[1][k]), &q.nodes[0][k]);
        EXPECT_EQ(q.node_index(&q.nodes[1][k]), k);
    }
    // The slots never used are zero in both arrays, and so is the whole
    // second array in the first stage (Clear clears nothing else).
    EXPECT_EQ(q.unused_end, q.ref_of(q.arc_end[0]));
    EXPECT_EQ(q.inline_end, q.stage == 0 && !q.first_free ? q.unused_end : qpbo::REF_NULL);
    EXPECT_EQ(q.unused_ref % QpboSolver<REAL>::ARC_REF_STEP, 0u);
    EXPECT_EQ(q.arc_unused() % 2, 0);
    EXPECT_TRUE(q.arc_unused() >= 0 && q.arc_unused() <= a);
    int nonzero = 0;
    for (int k = 0; k < 2; ++k)
        for (int r = k == 1 && q.stage == 0 ? 0 : q.arc_unused(); r < a; ++r) {
            const auto& x = q.arcs[k][r];
            nonzero += x.head != 0 || x.next_out != 0 || x.sister != 0 || x.r_cap != 0;
        }
    EXPECT_EQ(nonzero, 0);
}

// The free slots in the order new terms take them: the free list, walked,
// then the slots never used.
template <typename REAL>
std::vector<int> free_slots(const QpboSolver<REAL>& q) {
    std::vector<int> slots;
    for (auto* a = q.first_free; a; a = q.next_of(a)) {
        slots.push_back(int((q.IsArc0(a) ? a - q.arcs[0] : a - q.arcs[1]) / 2));
        if (slots.size() > std::size_t(q.GetEdgeCapacity())) break;  // a cycle
    }
    for (int e = q.arc_unused() / 2; e < q.GetEdgeCapacity(); ++e) slots.push_back(e);
    return slots;
}

template <typename REAL>
std::vector<int> unused_slots(const QpboSolver<REAL>& q) {
    std::vector<int> slots;
    for (int e = 0; e < q.GetEdgeCapacity(); ++e)
        if (!q.arcs[0][2 * e].sister) slots.push_back(e);
    return slots;
}

// A small graph with both forms of edges and unary terms; returns its model.
template <typename REAL>
EnergyModel mixed_graph(QpboSolver<REAL>& q, int n, int terms, unsigned seed) {
    std::mt19937 rng(seed);
    RandomEnergyOptions o;
    o.n = n;
    o.terms = terms;
    o.nonsub_fraction = 0.4;
    EnergyModel m = random_energy(rng, o);
    load(q, m);
    return m;
}

template <typename REAL>
class StorageTyped : public ::testing::Test {};
TYPED_TEST_SUITE(StorageTyped, qpbo_test::RealTypes);

}  // namespace

TEST(Storage, CapacityHints) {
    struct Case {
        int node_hint, edge_hint, node_cap, edge_cap;
    };
    const Case cases[] = {
        {-7, -3, 16, 16}, {0, 0, 16, 16},       {11, 15, 16, 16},           {12, 16, 16, 16},
        {13, 17, 17, 17}, {100, 100, 104, 100}, {INT_MIN, INT_MIN, 16, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "hints " << c.node_hint << ", " << c.edge_hint);
        QpboSolver<int> q(c.node_hint, c.edge_hint);
        EXPECT_EQ(node_capacity(q), c.node_cap);
        EXPECT_EQ(q.GetEdgeCapacity(), c.edge_cap);
        EXPECT_EQ(q.node_num, 0);
        EXPECT_EQ(q.stage, 0);
        EXPECT_TRUE(q.all_submodular);
        EXPECT_EQ(q.const_energy, 0);
        EXPECT_EQ(q.maxflow_runs, 0);
        EXPECT_EQ(q.orphan_pool, nullptr);
        EXPECT_EQ(q.changed_nodes, nullptr);
        EXPECT_EQ(q.fix_records, nullptr);
        expect_layout(q);
        // Every slot free and listed in ascending order; both arrays zeroed.
        std::vector<int> all(std::size_t(c.edge_cap));
        for (int e = 0; e < c.edge_cap; ++e) all[std::size_t(e)] = e;
        EXPECT_EQ(free_slots(q), all);
        for (auto* a = q.arcs[1]; a < q.arc_end[1]; ++a) {
            EXPECT_EQ(a->head, 0u);
            EXPECT_EQ(a->sister, 0u);
            EXPECT_EQ(a->r_cap, 0);
        }
    }
}

TYPED_TEST(StorageTyped, EdgeIdsInOrderAcrossGrowth) {
    QpboSolver<TypeParam> q(6, 3);
    q.CreateNodes(6);
    std::vector<int> capacities{q.GetEdgeCapacity()};
    std::vector<std::pair<int, int>> ends;
    for (int e = 0; e < 60; ++e) {
        const int i = e % 6, j = (e + 1 + e / 6 % 5) % 6;
        const bool nonsub = e % 3 == 0;
        ends.push_back({i, j});
        ASSERT_EQ(q.AddPairwise(i, j, TypeParam(nonsub ? 4 : 0), 1, 2, 0), e);
        if (q.GetEdgeCapacity() != capacities.back()) capacities.push_back(q.GetEdgeCapacity());
    }
    // 16 slots grow by half each time: 24, 36, 54, 81.
    EXPECT_EQ(capacities, (std::vector<int>{16, 24, 36, 54, 81}));
    expect_layout(q);
    expect_lists_consistent(q);
    for (int e = 0; e < 60; ++e) {
        const auto* f = &q.arcs[0][2 * e];
        EXPECT_EQ(q.sister_of(f), f + 1);
        EXPECT_EQ(q.head_of(f + 1), &q.nodes[0][ends[std::size_t(e)].first]);
        EXPECT_EQ(q.head_of(f), &q.nodes[e % 3 == 0 ? 1 : 0][ends[std::size_t(e)].second]);
    }
    // The rest of the slots are free, in ascending order.
    EXPECT_EQ(free_slots(q), unused_slots(q));
    EXPECT_EQ(free_slots(q).front(), 60);
}

// Clear in either stage; in the paired one after merging parallel edges, so
// that the free list holds freed slots as well.
TYPED_TEST(StorageTyped, ClearRestartsAndKeepsCapacities) {
    for (int stage = 0; stage <= 1; ++stage) {
        SCOPED_TRACE(stage);
        QpboSolver<TypeParam> q(5, 4, record_callback);
        mixed_graph(q, 5, 20, 11);
        if (stage) {
            q.JoinParallelEdges();
            ASSERT_EQ(q.stage, 1);
            ASSERT_NE(q.first_free, nullptr);
        }
        q.changed_nodes =
            qpbo::make_pool<qpbo::ChunkStack<typename QpboSolver<TypeParam>::Node*>>(128, nullptr);
        q.changed_nodes->Append(1);
        q.orphan_pool =
            qpbo::make_pool<qpbo::ChunkFreeList<typename QpboSolver<TypeParam>::OrphanItem>>(128, nullptr);
        q.orphan_pool->Acquire();
        q.fix_records =
            qpbo::make_pool<qpbo::ChunkStack<typename QpboSolver<TypeParam>::FixRecord>>(128, nullptr);
        q.maxflow_runs = 3;
        q.probe_options.max_passes = 7;
        const int node_cap = node_capacity(q), edge_cap = q.GetEdgeCapacity();

        q.Clear();
        EXPECT_EQ(q.stage, 0);
        EXPECT_EQ(q.node_num, 0);
        EXPECT_EQ(q.const_energy, 0);
        EXPECT_EQ(q.maxflow_runs, 0);
        EXPECT_TRUE(q.all_submodular);
        EXPECT_EQ(q.orphan_pool, nullptr);
        EXPECT_EQ(q.changed_nodes, nullptr);
        EXPECT_EQ(q.fix_records, nullptr);
        EXPECT_EQ(node_capacity(q), node_cap);
        EXPECT_EQ(q.GetEdgeCapacity(), edge_cap);
        EXPECT_EQ(q.error_callback, &record_callback);
        EXPECT_EQ(q.probe_options.max_passes, 7);
        expect_layout(q);
        // Every record of both arc arrays zero, as from the constructor, and
        // every slot free, taken in ascending order.
        int nonzero = 0;
        for (auto* a = q.arcs[0]; a < q.arc_end[1]; ++a)
            nonzero += a->head != 0 || a->next_out != 0 || a->sister != 0 || a->r_cap != 0;
        EXPECT_EQ(nonzero, 0);
        std::vector<int> all(static_cast<std::size_t>(edge_cap));
        for (int e = 0; e < edge_cap; ++e) all[std::size_t(e)] = e;
        EXPECT_EQ(free_slots(q), all);

        EXPECT_EQ(q.CreateNodes(3), 0);
        EXPECT_EQ(q.AddPairwise(0, 1, 0, 1, 1, 0), 0);
        EXPECT_EQ(q.AddPairwise(1, 2, 3, 1, 1, 0), 1);
        EXPECT_FALSE(q.all_submodular);
    }
}

TYPED_TEST(StorageTyped, GrowArcsRaisesOddCapacityAndKeepsGraph) {
    for (int stage = 0; stage <= 1; ++stage) {
        SCOPED_TRACE(stage);
        QpboSolver<TypeParam> q(6, 16);
        const EnergyModel m = mixed_graph(q, 6, 12, 5 + unsigned(stage));
        if (stage) q.enter_second_stage(false);
        q.grow_arcs(41);
        EXPECT_EQ(q.arc_end[0] - q.arcs[0], 42);
        EXPECT_EQ(q.GetEdgeCapacity(), 21);
        expect_layout(q);
        expect_lists_consistent(q);
        if (stage) expect_mirrored(q);
        expect_same_energy(q, m);
        EXPECT_EQ(free_slots(q), unused_slots(q));
        // New tails are zero in both arrays.
        for (int k = 32; k < 42; ++k) {
            EXPECT_EQ(q.arcs[0][k].sister, 0u);
            EXPECT_EQ(q.arcs[1][k].sister, 0u);
        }
    }
}

TYPED_TEST(StorageTyped, GrowNodesKeepsMatesAndHeads) {
    for (int stage = 0; stage <= 1; ++stage) {
        SCOPED_TRACE(stage);
        QpboSolver<TypeParam> q(8, 16);
        const EnergyModel m = mixed_graph(q, 8, 14, 21 + unsigned(stage));
        if (stage) q.enter_second_stage(false);
        // Where each used arc points: (array, index) of its head.
        std::vector<std::pair<int, int>> heads;
        for (int arr = 0; arr <= stage; ++arr)
            for (auto* a = q.arcs[arr]; a < q.arc_end[arr]; ++a)
                if (a->sister) {
                    auto* h = q.head_of(a);
                    heads.push_back({q.IsNode0(h) ? 0 : 1, q.node_index(h)});
                }
        std::vector<TypeParam> mate_caps;
        for (int k = 0; k < q.node_num; ++k) mate_caps.push_back(q.nodes[1][k].tr_cap);

        q.grow_nodes(40);
        EXPECT_EQ(node_capacity(q), 40);
        expect_layout(q);
        std::size_t h = 0;
        for (int arr = 0; arr <= stage; ++arr)
            for (auto* a = q.arcs[arr]; a < q.arc_end[arr]; ++a)
                if (a->sister) {
                    auto* hd = q.head_of(a);
                    EXPECT_EQ(std::make_pair(q.IsNode0(hd) ? 0 : 1, q.node_index(hd)), heads[h++]);
                }
        if (stage) {
            for (int k = 0; k < q.node_num; ++k) EXPECT_EQ(q.nodes[1][k].tr_cap, mate_caps[std::size_t(k)]);
            expect_mirrored(q);
        }
        expect_lists_consistent(q);
        expect_same_energy(q, m);
    }
}

// A solver whose first arrays pass 32 MiB has them made resident in pieces,
// by helper threads beside the constructor: the arc records must come out as
// a small solver's (zero, every slot never used, the free list empty), and
// the solver must work as one.
TEST(Storage, LargeBlocksMadeResidentInPiecesStartAsSmallOnes) {
    const int nodes = 1 << 21, edges = 1 << 20;  // 56 MiB of nodes, 32 MiB of arcs in the first arrays
    QpboSolver<int> q(nodes, edges);
    ASSERT_EQ(q.GetEdgeCapacity(), edges);
    expect_layout(q);
    int bad_arcs = 0;
    for (const auto* a = q.arcs[0]; a < q.arc_end[0]; ++a)
        bad_arcs += a->head != 0 || a->sister != 0 || a->r_cap != 0 || a->next_out != 0;
    EXPECT_EQ(bad_arcs, 0);
    EXPECT_EQ(q.first_free, nullptr);
    EXPECT_EQ(q.arc_unused(), 0);
    // x0 prefers 0, x2 prefers 1, x1 follows x0 (a strong term) rather than
    // x2 (a weak one): the minimum is (0, 0, 1), energy 1.
    q.CreateNodes(3);
    q.AddUnary(0, 0, 5);
    q.AddUnary(2, 5, 0);
    EXPECT_EQ(q.AddPairwise(0, 1, 0, 3, 3, 0), 0);
    EXPECT_EQ(q.AddPairwise(1, 2, 0, 1, 1, 0), 1);
    q.Solve();
    EXPECT_EQ(q.ReadLabel(0), 0);
    EXPECT_EQ(q.ReadLabel(1), 0);
    EXPECT_EQ(q.ReadLabel(2), 1);
    const int x[3] = {0, 0, 1};
    EXPECT_EQ(q.TwiceEnergy(x), 2);
}

TEST(Storage, CreateNodesGrowthPolicy) {
    QpboSolver<int> q(0, 0);  // capacity 16
    EXPECT_EQ(q.CreateNodes(0), 0);
    EXPECT_EQ(q.CreateNodes(16), 0);
    EXPECT_EQ(node_capacity(q), 16);  // exactly full: no growth
    EXPECT_EQ(q.CreateNodes(0), 16);
    EXPECT_EQ(q.CreateNodes(1), 16);
    EXPECT_EQ(node_capacity(q), 24);  // C + C/2 beats node_num + k + 1 = 18
    EXPECT_EQ(q.CreateNodes(100), 17);
    EXPECT_EQ(node_capacity(q), 118);  // node_num + k + 1 beats 36
    expect_layout(q);
    for (int k = 0; k < q.node_num; ++k) {
        const auto& p = q.nodes[0][k];
        EXPECT_EQ(p.first, 0u);
        EXPECT_EQ(p.label, 0);
        EXPECT_EQ(p.parent, 0u);
        EXPECT_EQ(p.tr_cap, 0);
    }
}

TYPED_TEST(StorageTyped, CopyHasOwnBlocksAndNoPools) {
    for (int stage = 0; stage <= 1; ++stage) {
        SCOPED_TRACE(stage);
        QpboSolver<TypeParam> q(7, 16, record_callback);
        const EnergyModel m = mixed_graph(q, 7, 30, 33 + unsigned(stage));  // grows the arcs
        if (stage) q.enter_second_stage(false);
        q.changed_nodes =
            qpbo::make_pool<qpbo::ChunkStack<typename QpboSolver<TypeParam>::Node*>>(128, nullptr);
        q.orphan_pool =
            qpbo::make_pool<qpbo::ChunkFreeList<typename QpboSolver<TypeParam>::OrphanItem>>(128, nullptr);
        q.maxflow_runs = 2;
        q.probe_options.spread_steps = 9;
        q.adoption_rule = 2;  // a test's choices of engine and memory go with the copy
        q.probe_reach_slots = 3;
        q.probe_holds = 2;

        QpboSolver<TypeParam> c(q);
        EXPECT_NE(c.node_block, q.node_block);
        EXPECT_NE(c.arc_block, q.arc_block);
        EXPECT_EQ(c.orphan_pool, nullptr);
        EXPECT_EQ(c.changed_nodes, nullptr);
        EXPECT_EQ(c.fix_records, nullptr);
        EXPECT_EQ(c.maxflow_runs, 0);
        EXPECT_EQ(c.probe_options.spread_steps, 3);
        EXPECT_EQ(c.stage, q.stage);
        EXPECT_EQ(c.adoption_rule, 2);
        EXPECT_EQ(c.probe_reach_slots, 3);
        EXPECT_EQ(c.probe_holds, 2);
        EXPECT_EQ(c.all_submodular, q.all_submodular);
        EXPECT_EQ(c.const_energy, q.const_energy);
        EXPECT_EQ(c.error_callback, q.error_callback);
        EXPECT_EQ(node_capacity(c), node_capacity(q));
        EXPECT_EQ(c.GetEdgeCapacity(), q.GetEdgeCapacity());
        expect_layout(c);
        expect_lists_consistent(c);
        if (stage) expect_mirrored(c);
        expect_same_energy(c, m);
        EXPECT_EQ(free_slots(c), unused_slots(c));
        // Every live list of the copy stays inside the copy's blocks.
        for (int arr = 0; arr <= stage; ++arr)
            for (auto* p = c.nodes[arr]; p < c.nodes[arr] + c.node_num; ++p)
                for (auto* a = c.first_of(p); a; a = c.next_of(a)) {
                    EXPECT_TRUE(a >= c.arcs[0] && a < c.arc_end[1]);
                    EXPECT_TRUE(c.head_of(a) >= c.nodes[0] && c.head_of(a) < c.node_max[1]);
                }
        // The two are independent.
        const int e = c.AddPairwise(0, 1, 0, 5, 5, 0);
        c.AddUnary(2, 0, 9);
        expect_same_energy(q, m);
        EXPECT_EQ(q.AddPairwise(0, 1, 0, 5, 5, 0), e);  // same free list
    }
}

TEST(Storage, PreconditionsEndThroughFatalWithTheirText) {
    QpboSolver<int> q(4, 4);
    q.CreateNodes(4);
    EXPECT_EQ(fatal_message([&] { q.grow_nodes(16); }), "node_num_max_new > node_shift");
    EXPECT_EQ(fatal_message([&] { q.grow_nodes(3); }), "node_num_max_new > node_shift");
    EXPECT_EQ(fatal_message([&] { q.grow_arcs(32); }), "arc_num_max > arc_num_max_old");
    EXPECT_EQ(fatal_message([&] { q.grow_arcs(31); }), "arc_num_max > arc_num_max_old");
    EXPECT_EQ(fatal_message([&] { q.grow_arcs(33); }), "<returned>");
    EXPECT_EQ(q.GetEdgeCapacity(), 17);
    expect_layout(q);
}

TEST(Storage, ExhaustedMemoryInConstructionAndGrowth) {
    struct Case {
        const char* what;
        long fail_at;  // allocation number (from the start of the action) that fails
        bool callback;
    };
    const Case cases[] = {
        {"node block", 0, true},      {"arc block", 1, true},      {"node block", 0, false},
        {"grow nodes", 2, true},      {"grow arcs", 2, true},      {"grow arcs", 2, false},
        {"copy node block", 2, true}, {"copy arc block", 3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        callback_messages().clear();
        const qpbo::ErrorFunction cb = c.callback ? record_callback : nullptr;
        const std::string what = c.what;
        const std::string msg = fatal_message([&] {
            AllocationFailure fail(c.fail_at);
            if (what == "node block" || what == "arc block") {
                QpboSolver<int> q(10, 10, cb);
            } else {
                QpboSolver<int> q(0, 0, cb);
                q.CreateNodes(16);
                for (int e = 0; e < 16; ++e) q.AddPairwise(e % 16, (e + 1) % 16, 0, 1, 1, 0);
                if (what == "grow nodes") q.CreateNodes(1);
                if (what == "grow arcs") q.AddPairwise(0, 2, 0, 1, 1, 0);
                if (what.rfind("copy", 0) == 0) QpboSolver<int> copy(q);
            }
        });
        EXPECT_EQ(msg, "Unspecified Error");
        EXPECT_EQ(callback_messages(),
                  c.callback ? std::vector<std::string>{"Not enough memory!"} : std::vector<std::string>{});
    }
}

TEST(Storage, CapacitiesBeyondTheReferencesAreExhaustedMemory) {
    EXPECT_EQ(fatal_message([] { QpboSolver<int> q(INT_MAX, 0); }), "Unspecified Error");
    EXPECT_EQ(fatal_message([] { QpboSolver<int> q(0, INT_MAX); }), "Unspecified Error");
    QpboSolver<int> q(0, 0);
    EXPECT_EQ(fatal_message([&] { q.CreateNodes(INT_MAX); }), "Unspecified Error");
    EXPECT_EQ(fatal_message([&] { q.reserve_edges(INT_MAX); }), "Unspecified Error");
    EXPECT_EQ(fatal_message([&] { q.grow_arcs(INT_MAX); }), "Unspecified Error");
    // One past the limits, which depend on the record sizes: refused before
    // anything is allocated.
    typedef QpboSolver<int> Q;
    EXPECT_EQ(fatal_message([] { Q p(int(Q::MAX_NODE_CAPACITY) - 3, 0); }), "Unspecified Error");
    EXPECT_EQ(fatal_message([] { Q p(0, int(Q::MAX_ARC_CAPACITY / 2) + 1); }), "Unspecified Error");
    EXPECT_EQ(fatal_message([&] { q.grow_arcs(int(Q::MAX_ARC_CAPACITY) + 1); }), "Unspecified Error");
    typedef QpboSolver<double> D;
    EXPECT_EQ(fatal_message([] { D p(int(D::MAX_NODE_CAPACITY) - 3, 0); }), "Unspecified Error");
    EXPECT_EQ(fatal_message([] { D p(0, int(D::MAX_ARC_CAPACITY / 2) + 1); }), "Unspecified Error");
    expect_layout(q);  // nothing changed
    EXPECT_EQ(q.GetEdgeCapacity(), 16);
    q.reserve_edges(10);
    EXPECT_EQ(q.GetEdgeCapacity(), 16);
    q.reserve_edges(20);
    EXPECT_EQ(q.GetEdgeCapacity(), 20);
}
