// Weak persistencies: regions and labels checked against an independent
// reachability computation on the residual graph, the documented edge cases,
// deep graphs (no recursion, no allocation), and the seeded variant.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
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
class WeakPersistencies : public ::testing::Test {};
TYPED_TEST_SUITE(WeakPersistencies, qpbo_test::RealTypes);

// A frustrated triangle: every pair prefers different labels, which three
// variables cannot all have. No variable is persistent.
EnergyModel frustrated_triangle() {
    EnergyModel m;
    m.n = 3;
    m.pairwise = {{0, 1, 1, 0, 0, 1}, {1, 2, 1, 0, 0, 1}, {2, 0, 1, 0, 0, 1}};
    return m;
}

// Residual reachability among the copies of the variables that were
// unlabelled, node k of nodes[0] as k and its mate as n + k. Paths through
// copies of labelled variables are not followed.
template <typename REAL>
std::vector<std::vector<char>> residual_reach(const QpboSolver<REAL>& q, const std::vector<int>& labels) {
    const int n = q.node_num;
    const auto id = [&](const typename QpboSolver<REAL>::Node* v) {
        return q.IsNode0(v) ? q.node_index(v) : n + q.node_index(v);
    };
    const auto open = [&](int v) { return labels[std::size_t(v % n)] < 0; };
    std::vector<std::vector<int>> out(std::size_t(2 * n));
    for (int k = 0; k < 2; ++k)
        for (const auto* u = q.nodes[k]; u < q.node_last[k]; ++u)
            for (const auto* a = q.first_of(u); a; a = q.next_of(a))
                if (a->r_cap > 0) out[std::size_t(id(u))].push_back(id(q.head_of(a)));
    std::vector<std::vector<char>> reach(std::size_t(2 * n), std::vector<char>(std::size_t(2 * n), 0));
    for (int s = 0; s < 2 * n; ++s) {
        if (!open(s)) continue;
        std::vector<int> stack{s};
        reach[std::size_t(s)][std::size_t(s)] = 1;
        while (!stack.empty()) {
            const int u = stack.back();
            stack.pop_back();
            for (int v : out[std::size_t(u)])
                if (open(v) && !reach[std::size_t(s)][std::size_t(v)]) {
                    reach[std::size_t(s)][std::size_t(v)] = 1;
                    stack.push_back(v);
                }
        }
    }
    return reach;
}

}  // namespace

TYPED_TEST(WeakPersistencies, StageZeroChangesNothing) {
    typedef TypeParam REAL;
    EnergyModel m;
    m.n = 4;
    m.unary = {{0, 2, -1}, {3, -4, 1}};
    m.pairwise = {{0, 1, 0, 3, 2, 0}, {1, 2, 0, 1, 4, 0}};
    QpboSolver<REAL> q(4, 4);
    load_model(q, m);
    q.Solve();
    ASSERT_EQ(q.stage, 0);
    QpboSolver<REAL> before(q);
    q.FindWeakPersistencies();
    q.FindWeakPersistenciesBySeed();
    EXPECT_EQ(0, std::memcmp(static_cast<const void*>(q.nodes[0]), static_cast<const void*>(before.nodes[0]),
                             sizeof(*q.nodes[0]) * 4));
    EXPECT_EQ(0, std::memcmp(static_cast<const void*>(q.arcs[0]), static_cast<const void*>(before.arcs[0]),
                             sizeof(*q.arcs[0]) * std::size_t(2 * q.GetEdgeCapacity())));
}

TYPED_TEST(WeakPersistencies, VariableWithoutTermsInStageOneIsLabelledZero) {
    QpboSolver<TypeParam> q(3, 2);
    q.CreateNodes(3);
    q.AddPairwise(0, 1, 0, 2, 3, 6);  // non-submodular: forces the second stage
    q.Solve();
    ASSERT_EQ(q.stage, 1);
    ASSERT_LT(q.ReadLabel(2), 0) << "both copies free after the solve";
    q.FindWeakPersistencies();
    EXPECT_EQ(q.ReadLabel(2), 0);
    EXPECT_EQ(q.GetRegion(2), 0);
    EXPECT_GT(q.nodes[1][2].region, 0) << "the mate keeps its own region";
}

TYPED_TEST(WeakPersistencies, CopiesInOneRegionStayUnlabelled) {
    const EnergyModel m = frustrated_triangle();
    QpboSolver<TypeParam> q(3, 3);
    load_model(q, m);
    q.Solve();
    q.FindWeakPersistencies();
    const int r = q.GetRegion(0);
    EXPECT_GT(r, 0);
    for (int k = 0; k < 3; ++k) {
        EXPECT_LT(q.ReadLabel(k), 0) << k;
        EXPECT_EQ(q.GetRegion(k), r) << k;
        EXPECT_EQ(q.nodes[1][k].region, r) << k;
    }
}

TYPED_TEST(WeakPersistencies, LabelledVariablesKeepTheirLabels) {
    EnergyModel m = frustrated_triangle();
    m.n = 5;
    m.unary = {{3, 0, -9}, {4, 0, 7}};         // 3 wants 1, 4 wants 0
    m.pairwise.push_back({3, 0, 0, 1, 1, 0});  // ties 3 to the triangle
    m.pairwise.push_back({4, 3, 2, 0, 0, 2});  // non-submodular, 4 and 3 apart
    QpboSolver<TypeParam> q(5, 5);
    load_model(q, m);
    q.Solve();
    const std::vector<int> before = read_labels(q);
    ASSERT_EQ(before[3], 1);
    ASSERT_EQ(before[4], 0);
    q.FindWeakPersistencies();
    for (int k = 0; k < 5; ++k) {
        if (before[std::size_t(k)] < 0) continue;
        EXPECT_EQ(q.ReadLabel(k), before[std::size_t(k)]) << k;
        EXPECT_EQ(q.GetRegion(k), 0) << k;
    }
    EXPECT_TRUE(m.some_minimiser_agrees(read_labels(q)));
}

// Regions against reachability computed independently: a variable stays
// unlabelled exactly when its copies reach each other; the label follows the
// direction of the path between the copies; region numbers are shared exactly
// within a strongly connected set and grow along residual arcs.
TYPED_TEST(WeakPersistencies, RegionsMatchIndependentReachability) {
    typedef TypeParam REAL;
    std::mt19937 rng(77u);
    int labelled_here = 0, left_open = 0;
    for (int round = 0; round < 400; ++round) {
        RandomEnergyOptions o;
        o.n = 1 + int(rng() % 9);
        o.terms = int(rng() % (2 * o.n + 1));
        o.nonsub_fraction = 0.5 + 0.5 * double(rng() % 2);
        o.isolated = int(rng() % 2);
        o.repeat_pairs = 0.2;
        o.range = 1 + int(rng() % 6);
        o.unary = rng() % 3 != 0;
        const EnergyModel m = random_energy(rng, o);
        SCOPED_TRACE(round);
        QpboSolver<REAL> q(o.n, o.terms);
        load_model(q, m);
        if (round % 2) q.JoinParallelEdges();
        q.Solve();
        if (q.stage == 0) continue;
        const std::vector<int> before = read_labels(q);
        const auto reach = residual_reach(q, before);
        q.FindWeakPersistencies();
        const std::vector<int> after = read_labels(q);
        const int n = o.n;
        for (int k = 0; k < n; ++k) {
            const std::size_t i = std::size_t(k), mi = std::size_t(n + k);
            if (before[i] >= 0) {
                EXPECT_EQ(after[i], before[i]);
                EXPECT_EQ(q.GetRegion(k), 0);
                continue;
            }
            const bool same = reach[i][mi] && reach[mi][i];
            EXPECT_EQ(after[i] < 0, same) << "variable " << k;
            if (same) {
                ++left_open;
                EXPECT_GT(q.GetRegion(k), 0);
                EXPECT_EQ(q.nodes[1][k].region, q.GetRegion(k));
            } else {
                ++labelled_here;
                EXPECT_EQ(q.GetRegion(k), 0);
                if (reach[i][mi]) {
                    EXPECT_EQ(after[i], 1) << "path from the copy to its mate";
                }
                if (reach[mi][i]) {
                    EXPECT_EQ(after[i], 0) << "path from the mate to the copy";
                }
            }
        }
        // Regions that survive: nodes[1] copies of open variables, and nodes[0]
        // copies of variables still unlabelled.
        const auto region_of = [&](int v) {
            return v < n ? (after[std::size_t(v)] < 0 ? q.nodes[0][v].region : -1) : q.nodes[1][v - n].region;
        };
        for (int u = 0; u < 2 * n; ++u) {
            if (before[std::size_t(u % n)] >= 0 || region_of(u) < 0) continue;
            for (int v = 0; v < 2 * n; ++v) {
                if (u == v || before[std::size_t(v % n)] >= 0 || region_of(v) < 0) continue;
                const bool strongly =
                    reach[std::size_t(u)][std::size_t(v)] && reach[std::size_t(v)][std::size_t(u)];
                EXPECT_EQ(region_of(u) == region_of(v), strongly) << u << " " << v;
                if (reach[std::size_t(u)][std::size_t(v)] && !strongly) {
                    EXPECT_LT(region_of(u), region_of(v)) << u << " " << v;
                }
            }
        }
        EXPECT_TRUE(m.some_minimiser_agrees(after));
    }
    EXPECT_GT(labelled_here, 0) << "the draws must exercise labelling by regions";
    EXPECT_GT(left_open, 0) << "the draws must leave some variables open";
}

// The searches over ranges (written over the arc records and undone after)
// against the searches over the lists, on twins of one solver: the same
// labels and region numbers for both copies, and every list and arc record
// as before. Graphs as a build and a solve leave them take the ranges;
// joined parallel edges, terms added after a solve and probing's contracted
// graphs may leave lists in another order, and some lists are reordered by
// hand in one copy, which the pass over the slots must tell (the region
// numbers follow the lists' order). Random energies of up to 31 variables,
// and grids with 5 x 5 neighbourhoods of non-submodular terms, where most
// variables stay open. The ranges themselves are held to the lists as well.
TYPED_TEST(WeakPersistencies, RangesFindTheRegionsOfTheLists) {
    typedef TypeParam REAL;
    typedef typename QpboSolver<REAL>::Node Node;
    typedef typename QpboSolver<REAL>::Arc Arc;
    typedef QpboSolver<REAL> Q;
    std::int64_t by_ranges = 0, by_lists = 0;
    // Where q takes the ranges: each open node's range holds the arcs of its
    // list that a search may follow, in list order, and the records come
    // back as they were.
    const auto check_ranges = [](const Q& q) {
        Q laid(q);
        if (!laid.lay_out_ranges()) return;
        const auto open = [&](const Node* v) { return q.first_copy(const_cast<Node*>(v))->label < 0; };
        for (int c = 0; c < 2; ++c)
            for (int k = 0; k < q.node_num; ++k) {
                const Node* v = &q.nodes[c][k];
                std::vector<std::pair<std::uint32_t, std::uint32_t>> want, got;
                if (open(v))
                    for (const Arc* a = q.first_of(v); a; a = q.next_of(a)) {
                        const std::uint32_t flags = (a->r_cap > 0 ? Q::ENTRY_FORWARD : 0u) |
                                                    (q.sister_of(a)->r_cap > 0 ? Q::ENTRY_BACKWARD : 0u);
                        if (flags && open(q.head_of(a))) want.push_back({a->head, flags});
                    }
                for (std::uint32_t r = laid.nodes[c][k].first; r; r += Q::ARC_REF_STEP) {
                    const Arc* e = laid.arc_at(r);
                    got.push_back({e->sister, e->next_out & ~Q::ENTRY_LAST});
                    if (e->next_out & Q::ENTRY_LAST) break;
                }
                ASSERT_EQ(want, got) << "range of copy " << c << " variable " << k;
            }
        laid.restore_lists_after_ranges();
        for (int c = 0; c < 2; ++c)
            for (int k = 0; k < q.node_num; ++k) ASSERT_EQ(q.nodes[c][k].first, laid.nodes[c][k].first);
        for (int c = 0; c < 2; ++c)
            for (int k = 0; k < q.arc_unused(); ++k)
                ASSERT_TRUE(std::memcmp(&q.arcs[c][k], &laid.arcs[c][k], sizeof(Arc)) == 0) << "arc " << k;
    };
    // Twins of q search the lists and the ranges.
    const auto compare = [&](const QpboSolver<REAL>& q) {
        check_ranges(q);
        QpboSolver<REAL> lists(q), ranges(q);
        lists.weak_searches = 1;
        ranges.weak_searches = 2;
        lists.FindWeakPersistencies();
        ranges.FindWeakPersistencies();
        EXPECT_EQ(lists.weak_range_runs, 0);
        (ranges.weak_range_runs > 0 ? by_ranges : by_lists) += 1;
        const int n = q.node_num;
        for (int c = 0; c < 2; ++c)
            for (int k = 0; k < n; ++k) {
                const Node& x = lists.nodes[c][k];
                const Node& y = ranges.nodes[c][k];
                ASSERT_EQ(x.region, y.region) << "copy " << c << " variable " << k;
                ASSERT_EQ(x.first, y.first) << "copy " << c << " variable " << k;
                if (c == 0) {
                    ASSERT_EQ(x.label, y.label) << "variable " << k;
                }
            }
        const int used = q.arc_unused();
        for (int c = 0; c < 2; ++c)
            for (int k = 0; k < used; ++k) {
                const Arc& x = lists.arcs[c][k];
                const Arc& y = ranges.arcs[c][k];
                ASSERT_TRUE(x.head == y.head && x.next_out == y.next_out && x.sister == y.sister &&
                            x.r_cap == y.r_cap)
                    << "copy " << c << " arc " << k;
            }
        lists.Solve();
        ranges.Solve();
        for (int k = 0; k < n; ++k) ASSERT_EQ(lists.ReadLabel(k), ranges.ReadLabel(k)) << "variable " << k;
    };
    // In one copy, about two lists in three of two arcs or more: the last
    // arc put first (0) or second (1), the whole list taken away (2, as
    // probing takes a fixed variable's), the list cut after its first arc
    // (3), its second and third arcs swapped (4).
    const auto reorder = [](QpboSolver<REAL>& q, int c, int how, std::mt19937& draw) {
        for (Node* v = q.nodes[c]; v < q.node_last[c]; ++v) {
            Arc* first = q.first_of(v);
            if (!first || !q.next_of(first) || draw() % 3 == 0) continue;
            Arc* second = q.next_of(first);
            if (how == 2) {
                v->first = 0;
            } else if (how == 3) {
                first->next_out = 0;
            } else if (how == 4) {
                Arc* third = q.next_of(second);
                if (!third) continue;
                second->next_out = third->next_out;
                third->next_out = q.ref_of(second);
                first->next_out = q.ref_of(third);
            } else {
                Arc* last = second;
                while (q.next_of(last)) last = q.next_of(last);
                q.unlink_arc(v, last);
                if (how == 0) {
                    q.link_arc(v, last);
                } else {
                    last->next_out = first->next_out;
                    first->next_out = q.ref_of(last);
                }
            }
        }
    };
    enum Path { SOLVED, JOINED, ADDED_AFTER_SOLVE, PROBED, WEAK_TWICE, PATHS };
    std::mt19937 rng(2027u);
    for (int round = 0; round < 300; ++round) {
        const Path path = Path(round % PATHS);
        EnergyModel m;
        if (round % 3 == 0) {
            const int w = 4 + int(rng() % 9), h = 3 + int(rng() % 6);
            m.n = w * h;
            for (int v = 0; v < m.n; ++v) m.unary.push_back({v, 0, double(int(rng() % 21) - 10)});
            for (int v = 0; v < m.n; ++v)
                for (int dy = 0; dy <= 2; ++dy)
                    for (int dx = -2; dx <= 2; ++dx) {
                        const int x = v % w + dx, y = v / w + dy;
                        if ((dy == 0 && dx <= 0) || x < 0 || x >= w || y >= h) continue;
                        m.pairwise.push_back(
                            {v, y * w + x, double(1 + rng() % 6), 0, 0, double(1 + rng() % 6)});
                    }
        } else {
            RandomEnergyOptions o;
            o.n = 2 + int(rng() % 30);
            o.terms = int(rng() % (4 * o.n + 1));
            o.nonsub_fraction = double(rng() % 5) / 4;
            o.isolated = int(rng() % 3);
            o.repeat_pairs = 0.2;
            o.range = 1 + int(rng() % 8);
            o.unary = rng() % 2 != 0;
            m = random_energy(rng, o);
        }
        SCOPED_TRACE(testing::Message() << "round " << round << " path " << int(path));
        QpboSolver<REAL> q(m.n, int(m.pairwise.size()) + 2);
        load_model(q, m);
        if (path == JOINED) q.JoinParallelEdges();
        q.Solve();
        if (path == ADDED_AFTER_SOLVE) {
            q.AddPairwise(0, 1, 0, 3, 2, 0);
            q.AddPairwise(m.n - 1, 0, 2, 0, 0, 1);
            q.Solve();
        }
        if (path == PROBED) {
            std::vector<int> mapping(std::size_t(m.n));
            q.ProbeAll(mapping.data(), typename QpboSolver<REAL>::ProbeOptions());
        }
        if (path == WEAK_TWICE) q.FindWeakPersistencies();
        if (q.stage == 0) continue;
        compare(q);
        if (path != SOLVED) continue;
        for (int variant = 0; variant < 10; ++variant) {
            SCOPED_TRACE(testing::Message() << "reordered in copy " << variant % 2 << " by " << variant / 2);
            QpboSolver<REAL> r(q);
            reorder(r, variant % 2, variant / 2, rng);
            compare(r);
        }
    }
    EXPECT_GT(by_ranges, 100) << "graphs as built and solved take the ranges";
    EXPECT_GT(by_lists, 100) << "lists in another order must be told";
}

// A long chain of frustrated pairs gives searches as deep as the graph; the
// searches must neither recurse nor allocate.
TYPED_TEST(WeakPersistencies, DeepGraphWithoutRecursionOrAllocation) {
    typedef TypeParam REAL;
    const int n = 199999;
    QpboSolver<REAL> q(n, n);
    q.CreateNodes(n);
    for (int k = 0; k + 1 < n; ++k) q.AddPairwise(k, k + 1, 1, 0, 0, 1);
    q.AddPairwise(n - 1, 0, 1, 0, 0, 1);  // closes an odd cycle
    q.Solve();
    const long allocations = qpbo::allocation_count();
    q.FindWeakPersistencies();
    EXPECT_EQ(qpbo::allocation_count(), allocations);
    // An odd cycle of pairs that want different labels: no variable is
    // persistent, and the residual paths join every copy into one region.
    const int r = q.GetRegion(0);
    EXPECT_GT(r, 0);
    int open = 0;
    for (int k = 0; k < n; ++k) open += q.ReadLabel(k) < 0 && q.GetRegion(k) == r;
    EXPECT_EQ(open, n);
}

// The seeded variant: the residual graph made symmetric between the copies,
// and arcs from the seed's 0 side to its 1 side cut inside regions. Labels
// set before stay, and seeding with a minimiser keeps every label in
// agreement with that same minimiser.
TYPED_TEST(WeakPersistencies, SeededVariantAgreesWithTheSeedMinimiser) {
    typedef TypeParam REAL;
    std::mt19937 rng(4242u);
    int gained = 0;
    for (int round = 0; round < 300; ++round) {
        RandomEnergyOptions o;
        o.n = 2 + int(rng() % 8);
        o.terms = int(rng() % (2 * o.n + 1));
        o.nonsub_fraction = 0.7;
        o.range = 1 + int(rng() % 4);
        o.repeat_pairs = 0.2;
        const EnergyModel m = random_energy(rng, o);
        SCOPED_TRACE(round);
        QpboSolver<REAL> q(o.n, o.terms);
        load_model(q, m);
        q.Solve();
        if (q.stage == 0) continue;
        q.FindWeakPersistencies();
        const std::vector<int> before = read_labels(q);
        // A seed among the minimisers that agree with the labels found.
        std::vector<std::vector<int>> all, minimisers;
        m.minimum(&all);
        for (const auto& x : all) {
            bool agrees = true;
            for (int k = 0; k < o.n; ++k)
                agrees =
                    agrees && (before[std::size_t(k)] < 0 || before[std::size_t(k)] == x[std::size_t(k)]);
            if (agrees) minimisers.push_back(x);
        }
        ASSERT_FALSE(minimisers.empty());
        const std::vector<int>& seed = minimisers[rng() % minimisers.size()];
        for (int k = 0; k < o.n; ++k) q.nodes[0][k].seed_label = unsigned(seed[std::size_t(k)]);
        q.FindWeakPersistenciesBySeed();
        for (int k = 0; k < o.n; ++k) {
            const int x = q.ReadLabel(k);
            if (before[std::size_t(k)] >= 0) {
                EXPECT_EQ(x, before[std::size_t(k)]) << k;
            }
            if (x >= 0) {
                EXPECT_EQ(x, seed[std::size_t(k)]) << k;
            }
            gained += before[std::size_t(k)] < 0 && x >= 0;
            // The capacities are mirrored between the copies afterwards.
            EXPECT_EQ(q.nodes[1][k].tr_cap, -q.nodes[0][k].tr_cap);
        }
        for (int a = 0; a < 2 * q.GetEdgeCapacity(); ++a) {
            if (q.arcs[0][a].sister) {
                EXPECT_EQ(q.arcs[0][a].r_cap, q.arcs[1][a].r_cap);
            }
        }
    }
    EXPECT_GT(gained, 0) << "the seed must label some open variable";
}

TEST(WeakPersistenciesDeathTest, RegionQueryNeedsTheSecondStage) {
    QpboSolver<int> q(2, 2);
    q.CreateNodes(2);
    q.AddPairwise(0, 1, 0, 1, 1, 0);
    q.Solve();
    EXPECT_DEATH(q.GetRegion(0),
                 "GetRegion: there are regions only after a solve that needed the second stage");
    EXPECT_DEATH(q.GetRegion(2), "GetRegion: variable 2 out of range 0\\.\\.1");
}
