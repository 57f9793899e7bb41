// The arcs ordered by node for the run from scratch on random-looking graphs
// (solver/arc_layout.cpp): the ordered state itself (each node's out-arcs
// contiguous, sisters, heads and capacities carried along), the way back to
// the slots exactly, and Solve through that path on graphs that pass the
// shape test, against LEMON's Preflow and against a twin solver with the
// plain adoption (which never orders the arcs): the same cut, labels, edge
// ids, then the same again after capacity changes and the runs that reuse
// the trees; and the same steps as the run in slot order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "support/fatal_trap.h"
#include "support/lemon_flow.h"
#include "support/real_types.h"
#include "support/solver_internals.h"

template <typename REAL>
using QpboSolver = qpbo::SolverInternals<REAL>;
using qpbo_test::FlowNetwork;

namespace {

struct Term {
    int i, j;
    int cij, cji;
    bool cross;  // non-submodular: (cij, 0, 0, cji)
};

struct Graph {
    int n = 0;
    std::vector<int> unary;  // E1 - E0
    std::vector<Term> terms;
};

struct Shape {
    const char* name;
    int n, terms_per_node;
    double cross_share;
    int form_changes;     // terms added to existing edges that turn their form
    int grid8_width = 0;  // > 0: an eight-connected grid of this width, built in scan order
};

// Random pairs of ten or so neighbours per node: the shape test takes them
// for random graphs (MaxflowTyped.LooksRandomTellsRandomGraphsFromGrids).
const Shape kShapes[] = {
    {"random, 5 terms per node, submodular", 3000, 5, 0.0, 0},
    {"random, 5 terms per node, 20% non-submodular", 3000, 5, 0.2, 0},
    {"random, 8 terms per node, forms turned by added terms", 2000, 8, 0.1, 300},
};

// Eight-connected grids, whose arcs move at most a row of slots when they
// are ordered by node (the ring's road); the shape test leaves them to the
// plain adoption, and their eight arcs per node to the ordered run.
const Shape kGridShapes[] = {
    {"grid8 30 x 30, submodular", 900, 4, 0.0, 0, 30},
    {"grid8 45 x 45, 20% non-submodular", 2025, 4, 0.2, 0, 45},
    {"grid8 40 x 40, forms turned by added terms", 1600, 4, 0.1, 200, 40},
};

Graph make_graph(const Shape& s, std::mt19937& rng) {
    Graph g;
    g.n = s.n;
    std::uniform_int_distribution<int> var(0, s.n - 1), tcap(-100, 100), ecap(0, 50);
    std::uniform_real_distribution<double> coin(0, 1);
    for (int k = 0; k < s.n; ++k) g.unary.push_back(tcap(rng));
    if (const int w = s.grid8_width) {
        for (int y = 0; y < s.n / w; ++y)
            for (int x = 0; x < w; ++x) {
                const int v = y * w + x;
                const int to[4][2] = {{x + 1, y}, {x, y + 1}, {x + 1, y + 1}, {x - 1, y + 1}};
                for (const auto& t : to)
                    if (t[0] >= 0 && t[0] < w && t[1] < s.n / w)
                        g.terms.push_back(
                            Term{v, t[1] * w + t[0], ecap(rng), ecap(rng), coin(rng) < s.cross_share});
            }
        return g;
    }
    while (int(g.terms.size()) < s.n * s.terms_per_node) {
        const int i = var(rng), j = var(rng);
        if (i == j) continue;
        g.terms.push_back(Term{i, j, ecap(rng), ecap(rng), coin(rng) < s.cross_share});
    }
    return g;
}

template <typename REAL>
void build(QpboSolver<REAL>& q, const Graph& g, std::vector<int>& ids) {
    q.CreateNodes(g.n);
    for (int k = 0; k < g.n; ++k) q.AddUnary(k, 0, REAL(g.unary[std::size_t(k)]));
    ids.clear();
    for (const Term& t : g.terms) {
        if (t.cross) ids.push_back(q.AddPairwise(t.i, t.j, REAL(t.cij), 0, 0, REAL(t.cji)));
        else ids.push_back(q.AddPairwise(t.i, t.j, 0, REAL(t.cij), REAL(t.cji), 0));
    }
}

// Terms on existing edges (by id) large enough to turn a submodular edge
// non-submodular or back, which relinks its arcs out of their slot order.
template <typename REAL>
void turn_forms(QpboSolver<REAL>& q, const Graph& g, const std::vector<int>& ids, int count,
                std::mt19937& rng) {
    std::uniform_int_distribution<int> pick(0, int(g.terms.size()) - 1);
    for (int c = 0; c < count; ++c) {
        const int k = pick(rng);
        const Term& t = g.terms[std::size_t(k)];
        const REAL big = REAL(200);
        if (c % 2 == 0) q.AddPairwiseToEdge(ids[std::size_t(k)], t.i, t.j, big, 0, 0, big);
        else q.AddPairwiseToEdge(ids[std::size_t(k)], t.i, t.j, 0, big, big, 0);
    }
}

// The single-copy network of a submodular graph: t > 0 a source arc, t < 0
// a sink arc of -t; a term (0, c_ij, c_ji, 0) the arcs i -> j and j -> i.
FlowNetwork network_of(const Graph& g) {
    FlowNetwork f(g.n);
    for (int k = 0; k < g.n; ++k) {
        const int t = g.unary[std::size_t(k)];
        if (t > 0) f.source_cap[std::size_t(k)] = t;
        else f.sink_cap[std::size_t(k)] = -t;
    }
    for (const Term& t : g.terms) {
        f.arcs.push_back({t.i, t.j, t.cij});
        f.arcs.push_back({t.j, t.i, t.cji});
    }
    return f;
}

template <typename REAL>
std::vector<int> labels(const QpboSolver<REAL>& q) {
    std::vector<int> x;
    for (int k = 0; k < q.GetNodeNum(); ++k) x.push_back(q.ReadLabel(k));
    return x;
}

// What the public interface says about every edge id: its variables and
// E01 + E10 - E00 - E11, which no flow over the edge changes.
template <typename REAL>
std::vector<std::tuple<int, int, int, double>> edges(const QpboSolver<REAL>& q) {
    std::vector<std::tuple<int, int, int, double>> out;
    for (int e = q.NextEdge(-1); e >= 0; e = q.NextEdge(e)) {
        int i, j;
        REAL E00, E01, E10, E11;
        q.TwicePairwiseTerm(e, i, j, E00, E01, E10, E11);
        out.emplace_back(e, i, j, double(E01) + double(E10) - double(E00) - double(E11));
    }
    return out;
}

// The records of the first copy that the ordering must give back.
template <typename REAL>
struct Snapshot {
    std::vector<typename QpboSolver<REAL>::Arc> arcs;
    std::vector<qpbo::ArcRef> first, parent;
    explicit Snapshot(const QpboSolver<REAL>& q) : arcs(q.arcs[0], q.arcs[0] + q.arc_unused()) {
        for (int k = 0; k < q.GetNodeNum(); ++k) {
            first.push_back(q.nodes[0][k].first);
            parent.push_back(q.nodes[0][k].parent);
        }
    }
};

template <typename REAL>
class ArcLayoutTyped : public ::testing::Test {};
TYPED_TEST_SUITE(ArcLayoutTyped, qpbo_test::RealTypes);

}  // namespace

// The ordered state: every node's out-arcs from its first one on, contiguous
// up to the one flagged last, each an arc of the node (its sister's head),
// with the head, capacity and slot (next_out) it had; the arcs of no list
// above, in pairs. Then back: every record as it was, byte for byte, and the
// tree arcs (here each node's first arc while ordered) in their slots.
TYPED_TEST(ArcLayoutTyped, OrderedByNodeAndBackExactly) {
    typedef TypeParam REAL;
    typedef typename QpboSolver<REAL>::Arc Arc;
    std::vector<std::pair<Shape, bool>> cases;  // a shape, and whether the moves may take the ring
    for (const Shape& shape : kShapes) cases.push_back({shape, false});
    for (const Shape& shape : kGridShapes) cases.push_back({shape, true});
    cases.push_back({kShapes[0], true});  // too far for the ring: the buckets
    cases.push_back({kGridShapes[0], false});
    for (const auto& c : cases) {
        const Shape& shape = c.first;
        const bool short_moves = c.second;
        SCOPED_TRACE(std::string(shape.name) + (short_moves ? ", short moves" : ""));
        std::mt19937 rng(4242u);
        const Graph g = make_graph(shape, rng);
        QpboSolver<REAL> q(g.n, int(g.terms.size()));
        std::vector<int> ids;
        build(q, g, ids);
        if (shape.form_changes) turn_forms(q, g, ids, shape.form_changes, rng);
        const Snapshot<REAL> before(q);
        const std::size_t used = std::size_t(q.arc_unused());
        std::size_t in_lists = 0;
        for (int k = 0; k < g.n; ++k)
            for (const Arc* a = q.first_of(&q.nodes[0][k]); a; a = q.next_of(a)) ++in_lists;

        const std::size_t linked = q.order_arcs_by_node(short_moves);
        ASSERT_EQ(linked, in_lists);
        std::vector<int> seen(used, 0);
        std::size_t expect_at = 0;
        for (int k = 0; k < g.n; ++k) {
            auto& node = q.nodes[0][k];
            if (!before.first[std::size_t(k)]) {
                EXPECT_EQ(node.first, qpbo::REF_NULL) << "node " << k;
                continue;
            }
            ASSERT_NE(node.first, qpbo::REF_NULL) << "node " << k;
            std::size_t p = std::size_t(q.arc_at(node.first) - q.arcs[0]);
            ASSERT_EQ(p, expect_at) << "the ranges follow the nodes, node " << k;
            for (;; ++p) {
                ASSERT_LT(p, linked);
                const Arc& a = q.arcs[0][p];
                const std::uint32_t home = a.next_out & QpboSolver<REAL>::ARC_HOME_MASK;
                ASSERT_LT(home, used);
                ++seen[home];
                const Arc& was = before.arcs[home];
                EXPECT_EQ(a.head, was.head);
                EXPECT_EQ(a.r_cap, was.r_cap);
                EXPECT_EQ(q.head_of(q.sister_of(&a)), &node) << "an arc of node " << k;
                EXPECT_EQ(q.sister_of(q.sister_of(&a)), &a);
                EXPECT_EQ(q.sister_of(&a)->next_out & QpboSolver<REAL>::ARC_HOME_MASK, home ^ 1u);
                if (a.next_out & QpboSolver<REAL>::ARC_LAST) break;
            }
            expect_at = p + 1;
            node.parent = node.first;  // a tree arc to be taken home
        }
        EXPECT_EQ(expect_at, linked);
        for (std::size_t p = linked; p < used; ++p) {
            const Arc& a = q.arcs[0][p];
            const std::uint32_t home = a.next_out & QpboSolver<REAL>::ARC_HOME_MASK;
            ASSERT_LT(home, used);
            ++seen[home];
            EXPECT_EQ(home & 1u, std::uint32_t(p & 1)) << "in pairs, the forward arc first";
            EXPECT_EQ(q.sister_of(&a), &q.arcs[0][p ^ 1]);
            EXPECT_EQ(a.head, before.arcs[home].head);
        }
        EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), std::ptrdiff_t(used)) << "a permutation";

        q.restore_arc_order(linked);
        for (int k = 0; k < g.n; ++k) {
            if (before.first[std::size_t(k)]) {
                EXPECT_EQ(q.nodes[0][k].parent, q.nodes[0][k].first) << "the tree arc, node " << k;
            }
        }
        if (shape.form_changes == 0) {
            // Built by AddPairwise alone: the lists were in slot order, the
            // last slot first, and every byte comes back.
            for (int k = 0; k < g.n; ++k) EXPECT_EQ(q.nodes[0][k].first, before.first[std::size_t(k)]);
            for (std::size_t p = 0; p < used; ++p) {
                const Arc& a = q.arcs[0][p];
                const Arc& b = before.arcs[p];
                ASSERT_TRUE(a.head == b.head && a.next_out == b.next_out && a.sister == b.sister &&
                            a.r_cap == b.r_cap)
                    << "slot position " << p;
            }
        } else {
            // Relinked lists come back in slot order: the same arcs per node.
            for (int k = 0; k < g.n; ++k) {
                std::vector<const Arc*> now, was;
                for (const Arc* a = q.first_of(&q.nodes[0][k]); a; a = q.next_of(a)) now.push_back(a);
                for (qpbo::ArcRef r = before.first[std::size_t(k)]; r;) {
                    const std::size_t p = std::size_t(q.arc_at(r) - q.arcs[0]);
                    was.push_back(&q.arcs[0][p]);
                    r = before.arcs[p].next_out;
                }
                std::sort(now.begin(), now.end());
                std::sort(was.begin(), was.end());
                EXPECT_EQ(now, was) << "node " << k;
            }
            for (std::size_t p = 0; p < used; ++p) {
                const Arc& a = q.arcs[0][p];
                const Arc& b = before.arcs[p];
                ASSERT_TRUE(a.head == b.head && a.sister == b.sister && a.r_cap == b.r_cap)
                    << "slot position " << p;
            }
        }
    }
}

// Solve on graphs the shape test takes for random (near adoption, arcs
// ordered by node), against a twin with the plain adoption: the same labels
// and edges; for submodular graphs the cut value of LEMON's Preflow on the
// stored network. Then terms added to edges by id and to variables, a second
// Solve, weak persistencies, and the move, whose runs reuse the trees the
// ordered run left: the trees must be valid in the slot order.
TYPED_TEST(ArcLayoutTyped, SolveOnRandomGraphsMatchesPlainAdoptionAndPreflow) {
    typedef TypeParam REAL;
    for (const Shape& shape : kShapes) {
        for (unsigned seed = 0; seed < 2; ++seed) {
            SCOPED_TRACE(std::string(shape.name) + ", seed " + std::to_string(seed));
            std::mt19937 rng(seed * 7919u + 101u);
            const Graph g = make_graph(shape, rng);
            QpboSolver<REAL> q(g.n, int(g.terms.size())), plain(g.n, int(g.terms.size()));
            plain.adoption_rule = 2;
            std::vector<int> ids, plain_ids;
            build(q, g, ids);
            build(plain, g, plain_ids);
            ASSERT_EQ(ids, plain_ids);
            std::mt19937 turn_q(seed), turn_plain(seed);
            if (shape.form_changes) {
                turn_forms(q, g, ids, shape.form_changes, turn_q);
                turn_forms(plain, g, ids, shape.form_changes, turn_plain);
            }
            ASSERT_TRUE(q.looks_random());
            const bool submodular = q.all_submodular;
            const FlowNetwork f = network_of(g);
            const std::vector<std::tuple<int, int, int, double>> built = edges(q);

            for (int round = 0; round < 2; ++round) {
                SCOPED_TRACE("solve " + std::to_string(round));
                q.Solve();
                plain.Solve();
                q.check_consistency(nullptr);
                if (q.stage == 1) q.CheckPairedSymmetry();
                EXPECT_EQ(labels(q), labels(plain));
                EXPECT_EQ(edges(q), edges(plain)) << "edge ids and what they hold";
                if (round == 0) {
                    EXPECT_EQ(edges(q), built) << "edge ids and what they hold";
                }
                EXPECT_EQ(q.TwiceLowerBound(), plain.TwiceLowerBound());
                if (submodular && round == 0) {
                    std::vector<int> side;
                    for (int k = 0; k < g.n; ++k) side.push_back(q.what_segment(&q.nodes[0][k], 0));
                    EXPECT_EQ(f.cut_capacity(side), qpbo_test::lemon_max_flow(f));
                }
                // Terms on edges by the ids AddPairwise gave and on variables.
                std::uniform_int_distribution<int> pick(0, int(ids.size()) - 1), var(0, g.n - 1), c(0, 30);
                for (int m = 0; m < 40; ++m) {
                    const int k = pick(rng);
                    const Term& t = g.terms[std::size_t(k)];
                    const REAL a = REAL(c(rng)), b = REAL(c(rng));
                    q.AddPairwiseToEdge(ids[std::size_t(k)], t.i, t.j, 0, a, b, 0);
                    plain.AddPairwiseToEdge(ids[std::size_t(k)], t.i, t.j, 0, a, b, 0);
                    const int v = var(rng);
                    const REAL u = REAL(c(rng) - 15);
                    q.AddUnary(v, 0, u);
                    plain.AddUnary(v, 0, u);
                }
            }
            q.Solve();
            plain.Solve();
            q.FindWeakPersistencies();
            plain.FindWeakPersistencies();
            EXPECT_EQ(labels(q), labels(plain)) << "weak persistencies";
            // The move: one reusing run per open variable held at 0.
            std::vector<int> open;
            for (int k = 0; k < g.n; ++k)
                if (q.ReadLabel(k) < 0) {
                    open.push_back(k);
                    q.SeedLabel(k, 0);
                }
            if (!open.empty()) {
                const REAL seeds = q.TwiceLabelEnergy(true);
                q.ImproveLabels(int(open.size()), open.data(), nullptr);
                EXPECT_LE(q.TwiceLabelEnergy(true), seeds);
            }
        }
    }
}

// The ordered run makes the steps of the same run in slot order: a node's
// range keeps the order of its list, and the ordered run differs only in
// how it steps to the next arc and in what it asks the cache for. Any
// maximum flow passes the cut and label checks above; this test asks for
// the same flow and trees (a growth that no longer shortened the sink tree
// where it could, for one, still finds a maximum flow, but another one).
// The twin holds the same graph with one free slot more, which keeps its
// arcs in their slots; after the first stage every slot's residual
// capacities, every node's terminal capacity, tree and tree arc (a slot
// reference once the arcs are back) and the labels are those of the twin.
// Graphs with submodular terms only, so that Solve is that one run from
// scratch; near adoption is asked for, as the shape test would choose it,
// so that the denser graph takes that road too.
TYPED_TEST(ArcLayoutTyped, OrderedRunMakesTheStepsOfTheRunInSlotOrder) {
    typedef TypeParam REAL;
    typedef typename QpboSolver<REAL>::Arc Arc;
    // The random graphs with near adoption, as the shape test chooses for
    // them; the grids with the plain adoption, chosen by the shape test (0)
    // and asked for (3).
    const struct {
        Shape shape;
        int rule;
    } cases[] = {
        {{"random, 5 terms per node", 3000, 5, 0.0, 0}, 1},
        {{"random, 12 terms per node", 1500, 12, 0.0, 0}, 1},
        {{"random, 6 terms per node, large", 20000, 6, 0.0, 0}, 1},
        {{"grid8 60 x 60", 3600, 4, 0.0, 0, 60}, 0},
        {{"grid8 25 x 40", 1000, 4, 0.0, 0, 25}, 3},
    };
    for (const auto& c : cases) {
        const Shape& shape = c.shape;
        for (unsigned seed = 0; seed < 2; ++seed) {
            SCOPED_TRACE(std::string(shape.name) + ", seed " + std::to_string(seed));
            std::mt19937 rng(seed * 104729u + 17u);
            const Graph g = make_graph(shape, rng);
            const int m = int(g.terms.size());
            QpboSolver<REAL> q(g.n, m), twin(g.n, m + 1);
            q.adoption_rule = twin.adoption_rule = c.rule;
            std::vector<int> ids, twin_ids;
            build(q, g, ids);
            build(twin, g, twin_ids);
            // An edge added last heads both of its nodes' lists: taken out
            // of them and freed, it leaves the other lists as they were.
            const int extra = twin.AddPairwise(0, 1, 0, 1, 1, 0);
            Arc* const fwd = &twin.arcs[0][2 * extra];
            twin.unlink_arc(twin.head_of(fwd + 1), fwd);
            twin.unlink_arc(twin.head_of(fwd), fwd + 1);
            fwd->sister = (fwd + 1)->sister = qpbo::REF_NULL;
            twin.rebuild_free_list();
            ASSERT_TRUE(twin.has_free_slot());

            q.Solve();
            twin.Solve();
            q.check_consistency(nullptr);
            ASSERT_EQ(q.stage, 0);
            ASSERT_EQ(twin.stage, 0);
            for (int e = 0; e < m; ++e) {
                ASSERT_EQ(q.arcs[0][2 * e].r_cap, twin.arcs[0][2 * e].r_cap) << "edge " << e;
                ASSERT_EQ(q.arcs[0][2 * e + 1].r_cap, twin.arcs[0][2 * e + 1].r_cap) << "edge " << e;
            }
            for (int k = 0; k < g.n; ++k) {
                const auto& a = q.nodes[0][k];
                const auto& b = twin.nodes[0][k];
                ASSERT_EQ(a.tr_cap, b.tr_cap) << "node " << k;
                ASSERT_EQ(a.parent, b.parent) << "node " << k;
                if (a.parent) {
                    ASSERT_EQ(a.is_sink, b.is_sink) << "node " << k;
                }
            }
            EXPECT_EQ(labels(q), labels(twin));
        }
    }
}

// A failure that unwinds out of the ordered run (the orphan pool's growth,
// through an ErrorFunction that throws, as the front ends' do) leaves the
// arcs in their slots: every node's list holds the arcs it held, each slot
// its head and sister, and a second Solve gives the labels of a fresh one.
TYPED_TEST(ArcLayoutTyped, UnwindingOutOfTheRunLeavesTheSlots) {
    typedef TypeParam REAL;
    typedef typename QpboSolver<REAL>::Arc Arc;
    struct Unwind {};
    const qpbo::ErrorFunction unwinding = [](const char*) { throw Unwind{}; };
    std::mt19937 rng(77u);
    const Graph g = make_graph({"random", 20000, 5, 0.0, 0}, rng);
    std::vector<int> ids, fresh;
    long allocations = 0;
    {
        QpboSolver<REAL> q(g.n, int(g.terms.size()), unwinding);
        build(q, g, ids);
        const long before = qpbo::allocation_count();
        q.Solve();
        allocations = qpbo::allocation_count() - before;
        fresh = labels(q);
    }
    // The pool's first chunk, made before the arcs are ordered, and at least
    // one more during the run.
    ASSERT_GE(allocations, 2);
    for (long n = 1; n < allocations; ++n) {
        SCOPED_TRACE(n);
        QpboSolver<REAL> q(g.n, int(g.terms.size()), unwinding);
        build(q, g, ids);
        std::vector<std::vector<const Arc*>> lists(std::size_t(g.n));
        for (int k = 0; k < g.n; ++k)
            for (const Arc* a = q.first_of(&q.nodes[0][k]); a; a = q.next_of(a)) lists[std::size_t(k)].push_back(a);
        const Snapshot<REAL> built(q);
        bool unwound = false;
        {
            qpbo_test::AllocationFailure failure(n);
            try {
                q.Solve();
            } catch (const Unwind&) {
                unwound = true;
            }
        }
        ASSERT_TRUE(unwound);
        for (int k = 0; k < g.n; ++k) {
            ASSERT_EQ(q.nodes[0][k].first, built.first[std::size_t(k)]) << "node " << k;
            std::vector<const Arc*> now;
            for (const Arc* a = q.first_of(&q.nodes[0][k]); a; a = q.next_of(a)) now.push_back(a);
            std::sort(now.begin(), now.end());
            std::sort(lists[std::size_t(k)].begin(), lists[std::size_t(k)].end());
            ASSERT_EQ(now, lists[std::size_t(k)]) << "node " << k;
        }
        for (std::size_t p = 0; p < built.arcs.size(); ++p)
            ASSERT_TRUE(q.arcs[0][p].head == built.arcs[p].head && q.arcs[0][p].sister == built.arcs[p].sister)
                << "slot position " << p;
        q.Solve();
        EXPECT_EQ(labels(q), fresh);
    }
}
