// The graph edits of probing: the cases worked out by hand, and random edit
// sequences on solved graphs checked against the energy they must keep, the
// structure of the paired graph, and tree reuse after the marks they leave.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "support/energy_model.h"
#include "support/probe_energy.h"
#include "support/real_types.h"
#include "support/solver_state.h"
#include "support/solver_internals.h"

// Every solver here has its internals open (support/solver_internals.h).
template <typename REAL>
using QpboSolver = qpbo::SolverInternals<REAL>;

namespace {

typedef std::vector<int> V;

// A solver whose paired graph is built directly: terms added in stage 1 are
// written into both copies.
template <typename REAL>
void start_paired(QpboSolver<REAL>& q, int n) {
    q.CreateNodes(n);
    q.enter_second_stage(false);
}

}  // namespace

TEST(DetachFixed, VariableWithoutArcs) {
    QpboSolver<int> q(3, 4);
    start_paired(q, 3);
    q.AddUnary(1, 0, 5);
    q.AddPairwise(0, 2, 0, 3, 4, 0);
    QpboSolver<int>::Arc* free_before = q.first_free;
    q.detach_fixed(&q.nodes[0][1], 1);
    EXPECT_EQ(q.nodes[0][1].first, qpbo::REF_NULL);
    EXPECT_EQ(q.nodes[1][1].first, qpbo::REF_NULL);
    EXPECT_EQ(q.nodes[0][1].tr_cap, 5);
    EXPECT_EQ(q.nodes[0][0].tr_cap, 0);
    EXPECT_EQ(q.first_free, free_before);
}

TEST(DetachFixed, OneSubmodularEdge) {
    // Edge i = 0 to k = 1 with p from i to k and q from k to i.
    const int p = 3, qc = 4;
    struct Case {
        int x, dk, dk_mate;
    };
    const Case cases[] = {{0, p, -p}, {1, -qc, qc}};
    for (const Case& c : cases) {
        QpboSolver<int> q(2, 4);
        start_paired(q, 2);
        const int e = q.AddPairwise(0, 1, 0, p, qc, 0);
        q.detach_fixed(&q.nodes[0][0], c.x);
        EXPECT_EQ(q.nodes[0][1].tr_cap, c.dk) << c.x;
        EXPECT_EQ(q.nodes[1][1].tr_cap, c.dk_mate) << c.x;
        EXPECT_EQ(q.nodes[0][1].first, qpbo::REF_NULL);
        EXPECT_EQ(q.nodes[1][1].first, qpbo::REF_NULL);
        ASSERT_NE(q.first_free, nullptr);
        const auto* entry = q.first_free;
        EXPECT_EQ((q.IsArc0(entry) ? entry - q.arcs[0] : entry - q.arcs[1]) / 2, e);
        EXPECT_EQ(q.arcs[0][2 * e].sister, qpbo::REF_NULL);
        EXPECT_EQ(q.arcs[1][2 * e + 1].sister, qpbo::REF_NULL);
    }
}

TEST(MergeInto, EdgeBetweenTheTwo) {
    struct Case {
        const char* what;
        int swap;
        int e00, e01, e10, e11;  // term on (i, j)
        int di, di_mate;         // change of tr_cap of i and of its mate
        bool slot_freed;
    };
    // (0, 3, 4, 0) is submodular with p = 3 (i to j) and q = 4 (j to i);
    // (3, 0, 0, 4) is non-submodular.
    const Case cases[] = {
        {"equal, submodular edge", 0, 0, 3, 4, 0, 0, 0, true},
        {"opposite, non-submodular edge", 1, 3, 0, 0, 4, 0, 0, true},
        {"opposite, submodular edge becomes unary", 1, 0, 3, 4, 0, 4 - 3, 3 - 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QpboSolver<int> q(2, 4);
        start_paired(q, 2);
        const int tr0 = q.nodes[0][0].tr_cap, trm0 = q.nodes[1][0].tr_cap;
        const int e = q.AddPairwise(0, 1, c.e00, c.e01, c.e10, c.e11);
        const int tri = q.nodes[0][0].tr_cap - tr0 + q.nodes[0][1].tr_cap * 0;
        const int trj = c.swap ? -q.nodes[0][1].tr_cap : q.nodes[0][1].tr_cap;
        (void)trm0;
        auto* free_before = q.first_free;
        q.merge_into(&q.nodes[0][0], &q.nodes[0][1], c.swap);
        EXPECT_EQ(q.nodes[0][0].first, qpbo::REF_NULL);
        EXPECT_EQ(q.nodes[1][0].first, qpbo::REF_NULL);
        EXPECT_EQ(q.nodes[0][1].first, qpbo::REF_NULL);
        EXPECT_EQ(q.nodes[1][1].first, qpbo::REF_NULL);
        EXPECT_EQ(q.nodes[0][0].tr_cap, tri + trj + c.di);
        EXPECT_EQ(q.nodes[1][0].tr_cap, -(tri + trj) + c.di_mate);
        // The dissolved pairs read as free slots either way.
        EXPECT_EQ(q.arcs[0][2 * e].sister, qpbo::REF_NULL);
        EXPECT_EQ(q.arcs[0][2 * e + 1].sister, qpbo::REF_NULL);
        EXPECT_EQ(q.arcs[1][2 * e].sister, qpbo::REF_NULL);
        EXPECT_EQ(q.arcs[1][2 * e + 1].sister, qpbo::REF_NULL);
        if (c.slot_freed) {
            ASSERT_NE(q.first_free, free_before);
            EXPECT_EQ(q.next_of(q.first_free), free_before);
            const auto* entry = q.first_free;
            EXPECT_EQ((q.IsArc0(entry) ? entry - q.arcs[0] : entry - q.arcs[1]) / 2, e);
        } else {
            EXPECT_EQ(q.first_free, free_before);
        }
    }
}

TEST(ImplicationEdits, RefusalsAndNewEdge) {
    QpboSolver<int> q(3, 4);
    start_paired(q, 3);
    q.probe_options.hard_capacity = 10;
    // Submodular edge 0 -> 1 already carrying 2 * hard in total.
    q.AddPairwise(0, 1, 0, 6, 4, 0);
    q.AddPairwise(0, 2, 0, 6, 4, 0);
    auto* i = &q.nodes[0][0];
    auto* a = q.first_of(i);  // the last edge added: toward 2
    ASSERT_EQ(a->head, q.ref_of(&q.nodes[0][2]));
    // Matching parity (xi = 0, xj = 0, head in the first copy), full edge.
    EXPECT_FALSE(q.imply_on_edge(a, 0, 0));
    EXPECT_FALSE(q.nodes[0][2].marked);
    EXPECT_FALSE(q.nodes[1][2].marked);
    // Both relevant arcs still have residual capacity.
    EXPECT_FALSE(q.top_up_implication(a, 0, 0));
    EXPECT_FALSE(q.top_up_implication(a, 1, 1));
    EXPECT_EQ(a->r_cap, 6);

    QpboSolver<int> r(2, 4);
    start_paired(r, 2);
    r.probe_options.hard_capacity = 7;
    r.add_implication_edge(&r.nodes[0][0], &r.nodes[0][1], 1, 0);
    const auto* a0 = &r.arcs[0][0];
    EXPECT_EQ(a0->head, r.ref_of(&r.nodes[1][1]));  // i to j'
    EXPECT_EQ(r.head_of(r.sister_of(a0)), &r.nodes[0][0]);
    EXPECT_EQ(a0->r_cap, 0);
    EXPECT_EQ(r.sister_of(a0)->r_cap, 7);
    EXPECT_EQ(r.arcs[1][0].r_cap, 0);
    EXPECT_EQ(r.arcs[1][1].r_cap, 7);
    EXPECT_EQ(r.first_of(&r.nodes[0][0]), a0);
}

TEST(ImplicationEdits, NewEdgeForbidsExactlyOneCombination) {
    const int hard = 50;
    for (int x = 0; x < 2; ++x)
        for (int y = 0; y < 2; ++y) {
            QpboSolver<int> q(2, 4);
            start_paired(q, 2);
            q.probe_options.hard_capacity = hard;
            q.add_implication_edge(&q.nodes[0][0], &q.nodes[0][1], x, y);
            for (int xi = 0; xi < 2; ++xi)
                for (int xj = 0; xj < 2; ++xj) {
                    const long double e = qpbo_test::network_energy(q, V({xi, xj}));
                    EXPECT_EQ(e, (xi == x && xj != y) ? 2 * hard : 0) << x << y << xi << xj;
                }
        }
}

namespace {

// Structure of the paired graph: sisters pair up, every listed arc leaves
// its node, live arcs of the first array have live mates that mirror them,
// and no arc touches a removed variable.
template <typename REAL>
void expect_paired_structure(const QpboSolver<REAL>& q) {
    for (int k = 0; k < 2; ++k)
        for (const auto* u = q.nodes[k]; u < q.nodes[k] + q.node_num; ++u) {
            const bool removed = q.nodes[0][q.node_index(u)].is_removed;
            if (removed) {
                ASSERT_EQ(u->first, qpbo::REF_NULL);
            }
            for (const auto* a = q.first_of(u); a; a = q.next_of(a)) {
                ASSERT_NE(a->sister, qpbo::REF_NULL);
                ASSERT_EQ(q.sister_of(q.sister_of(a)), a);
                ASSERT_EQ(q.head_of(q.sister_of(a)), u);
                ASSERT_FALSE(q.nodes[0][q.node_index(q.head_of(a))].is_removed);
                ASSERT_NE(q.node_index(q.head_of(a)), q.node_index(u));
            }
        }
    for (const auto* a = q.arcs[0]; a < q.arc_end[0]; ++a) {
        const auto* m = a + q.arc_mate_shift;
        ASSERT_EQ(a->sister == qpbo::REF_NULL, m->sister == qpbo::REF_NULL);
        if (!a->sister) continue;
        auto mate = [&](const typename QpboSolver<REAL>::Node* p) {
            return q.IsNode0(p) ? p + q.node_shift : p - q.node_shift;
        };
        ASSERT_EQ(q.head_of(m), mate(q.head_of(q.sister_of(a))));
        ASSERT_EQ(q.head_of(q.sister_of(m)), mate(q.head_of(a)));
    }
}

struct Rule {
    int kind;  // 0 fix: x_i = a; 1 merge: x_j = x_i ^ a; 2 implication: x_i = a => x_j = b
    int i, j, a, b;
    bool holds(const V& x) const {
        switch (kind) {
            case 0:
                return x[std::size_t(i)] == a;
            case 1:
                return x[std::size_t(j)] == (x[std::size_t(i)] ^ a);
            default:
                return x[std::size_t(i)] != a || x[std::size_t(j)] == b;
        }
    }
};

// Whether x obeys every fix and merge, and every implication, among rules.
struct Obeyed {
    bool fixes_merges = true, implications = true;
};
Obeyed obeyed(const std::vector<Rule>& rules, const V& x) {
    Obeyed o;
    for (const Rule& r : rules) {
        if (r.holds(x)) continue;
        if (r.kind == 2) {
            o.implications = false;
        } else {
            o.fixes_merges = false;
        }
    }
    return o;
}

}  // namespace

template <typename REAL>
class ProbeEdits : public ::testing::Test {};
TYPED_TEST_SUITE(ProbeEdits, qpbo_test::RealTypes);

// Random edit sequences on solved graphs. After every edit:
// - labellings that obey the fixes, merges and implications so far keep
//   their energy up to one constant; the others pay at least twice the hard
//   capacity on top (the network holds both copies);
// - the paired structure holds;
// - a max-flow that reuses the trees from the marks finds the same cut as a
//   fresh max-flow on a copy.
TYPED_TEST(ProbeEdits, RandomSequencesKeepTheEnergy) {
    typedef TypeParam REAL;
    const REAL hard = 1000;
    std::mt19937 rng(29);
    for (int round = 0; round < 250; ++round) {
        qpbo_test::RandomEnergyOptions o;
        o.n = 3 + int(rng() % 6);
        o.terms = 2 + int(rng() % 14);
        o.nonsub_fraction = 0.4;
        o.repeat_pairs = 0.2;
        const qpbo_test::EnergyModel model = qpbo_test::random_energy(rng, o);
        const int n = model.n;
        QpboSolver<REAL> q(n, int(model.pairwise.size()) + 4);
        qpbo_test::load(q, model);
        q.probe_options.hard_capacity = hard;
        q.all_submodular = false;
        q.Solve();
        std::vector<Rule> rules;
        std::vector<V> all;
        for (std::uint32_t code = 0; code < (1u << n); ++code) {
            V x(static_cast<std::size_t>(n));
            for (int k = 0; k < n; ++k) x[std::size_t(k)] = (code >> k) & 1;
            all.push_back(x);
        }
        for (int step = 0; step < 8; ++step) {
            V live;
            for (int k = 0; k < n; ++k)
                if (!q.nodes[0][k].is_removed) live.push_back(k);
            if (live.size() < 2) break;
            const int i = live[rng() % live.size()];
            int j;
            do j = live[rng() % live.size()];
            while (j == i);
            auto* I = &q.nodes[0][i];
            const int kind = int(rng() % 5);
            bool new_edge = false;
            if (kind == 0) {
                const int x = int(rng() % 2);
                q.detach_fixed(&q.nodes[0][j], x);
                q.nodes[0][j].is_removed = 1;
                rules.push_back({0, j, 0, x, 0});
            } else if (kind == 1) {
                const int s = int(rng() % 2);
                // The pass marks i and i' before it merges into i.
                q.mark_node(I);
                q.mark_node(q.GetMate0(I));
                q.merge_into(I, &q.nodes[0][j], s);
                q.nodes[0][j].is_removed = 1;
                rules.push_back({1, i, j, s, 0});
            } else if (kind == 4 || !q.first_of(I)) {
                if (!q.has_free_slot()) continue;
                new_edge = true;
                const int x = int(rng() % 2), y = int(rng() % 2);
                q.mark_node(I);
                q.mark_node(q.GetMate0(I));
                q.add_implication_edge(I, &q.nodes[0][j], x, y);
                rules.push_back({2, i, j, x, y});
            } else {
                // An arc of i, chosen at random.
                int count = 0;
                for (auto* a = q.first_of(I); a; a = q.next_of(a)) ++count;
                auto* a = q.first_of(I);
                for (int t = int(rng() % unsigned(count)); t > 0; --t) a = q.next_of(a);
                auto* h = q.head_of(a);
                const int jj = q.node_index(h);
                const int on_mate = q.IsNode0(h) ? 0 : 1;
                const int xi = int(rng() % 2);
                // i and i' were marked by the pass before these edits.
                q.mark_node(I);
                q.mark_node(q.GetMate0(I));
                if (kind == 2) {
                    const int xj = int(rng() % 2);
                    if (q.imply_on_edge(a, xi, xj)) rules.push_back({2, i, jj, xi, xj});
                } else {
                    const int xj = (xi + on_mate) % 2;
                    if (q.top_up_implication(a, xi, xj)) rules.push_back({2, i, jj, xi, xj});
                }
            }
            expect_paired_structure(q);
            if (this->HasFatalFailure()) return;

            bool first = true;
            long double offset = 0;
            for (const V& x : all) {
                const Obeyed kept = obeyed(rules, x);
                if (!kept.fixes_merges || !kept.implications) continue;
                const long double d = qpbo_test::network_energy(q, x) - 2 * model.evaluate(x);
                if (first) offset = d, first = false;
                ASSERT_EQ(d, offset) << "round " << round << " step " << step;
            }
            if (first) break;  // random implications left no labelling; start anew
            for (const V& x : all) {
                const Obeyed kept = obeyed(rules, x);
                if (kept.fixes_merges && !kept.implications) {
                    ASSERT_GE(qpbo_test::network_energy(q, x) - 2 * model.evaluate(x), offset + 2 * hard)
                        << "round " << round << " step " << step;
                }
            }

            // Tree reuse from the marks finds the cut of a fresh run. A new
            // implication edge is found from i and i' only, which yields a
            // maximum flow but possibly not the fresh run's trees, so the
            // trees are rebuilt there.
            if (new_edge) {
                q.run_maxflow(false, false);
                continue;
            }
            QpboSolver<REAL> fresh(q);
            q.run_maxflow(true, false);
            fresh.run_maxflow(false, false);
            for (int k = 0; k < n; ++k) {
                if (q.nodes[0][k].is_removed) continue;
                ASSERT_EQ(q.what_segment(&q.nodes[0][k], 0), fresh.what_segment(&fresh.nodes[0][k], 0))
                    << "round " << round << " step " << step;
                ASSERT_EQ(q.what_segment(&q.nodes[1][k], 0), fresh.what_segment(&fresh.nodes[1][k], 0))
                    << "round " << round << " step " << step;
            }
        }
    }
}

namespace {

// Everything of q's graph that a later run, edit or contraction can read:
// every node's terminal capacity, mark and out-list (arc, head and residual
// capacity in order; the lists of fixed variables are empty), every arc's
// sister, the mark queue and the free list, in order.
template <typename REAL>
std::vector<double> graph_state(const QpboSolver<REAL>& q) {
    std::vector<double> s;
    for (int k = 0; k < 2; ++k)
        for (const auto* u = q.nodes[k]; u < q.node_last[k]; ++u) {
            s.push_back(double(u->tr_cap));
            s.push_back(u->marked);
            for (const auto* a = q.first_of(u); a; a = q.next_of(a)) {
                s.push_back(double(q.ref_of(a)));
                s.push_back(double(a->head));
                s.push_back(double(a->r_cap));
            }
            s.push_back(-1);
        }
    for (int k = 0; k < 2; ++k)
        for (const auto* a = q.arcs[k]; a < q.arcs[k] + q.arc_unused(); ++a) s.push_back(double(a->sister));
    for (const auto* u = q.queue_front[1]; u;) {
        s.push_back(double(q.ref_of(u)));
        const auto* next = q.node_at(u->queue_next);
        u = next == u ? nullptr : next;
    }
    s.push_back(-2);
    for (const auto* a = q.first_free; a; a = q.next_of(a)) s.push_back(double(q.ref_of(a)));
    return s;
}

}  // namespace

// The pass's start fixes every labelled variable in ascending order and
// tells detach_fixed that they all follow, so that their lists are not
// searched for arcs that go with them anyway. On solved random and dense
// non-submodular graphs, with the labels of the solve and weak persistencies
// or drawn at random (any subset, either value), fixing them that way must
// leave every capacity, list, mark, sister, the mark queue and the free list
// as fixing them one at a time with exact lists does.
TYPED_TEST(ProbeEdits, FixingInAscendingOrderKeepsTheGraph) {
    typedef TypeParam REAL;
    std::mt19937 rng(97531);
    int fixed_total = 0;
    for (int round = 0; round < 200; ++round) {
        qpbo_test::EnergyModel model;
        if (round % 2 == 0) {
            const int w = 3 + int(rng() % 4), h = 3 + int(rng() % 4);
            model.n = w * h;
            for (int v = 0; v < model.n; ++v) model.unary.push_back({v, 0, double(int(rng() % 41) - 20)});
            for (int a = 0; a < model.n; ++a)
                for (int b = a + 1; b < model.n; ++b)
                    if (std::abs(a % w - b % w) <= 2 && std::abs(a / w - b / w) <= 2)
                        model.pairwise.push_back({a, b, 0, 0, 0, double(1 + rng() % 12)});
        } else {
            qpbo_test::RandomEnergyOptions o;
            o.n = 4 + int(rng() % 30);
            o.terms = 2 * o.n + int(rng() % unsigned(3 * o.n));
            o.nonsub_fraction = (rng() % 5) * 0.25;
            o.range = 1 + int(rng() % 20);
            o.repeat_pairs = 0.1;
            model = qpbo_test::random_energy(rng, o);
        }
        SCOPED_TRACE(testing::Message() << "round " << round);
        QpboSolver<REAL> one(model.n, int(model.pairwise.size()) + 4);
        qpbo_test::load(one, model);
        one.all_submodular = false;
        one.Solve();
        one.FindWeakPersistencies();
        if (round % 3 == 2)
            for (int k = 0; k < model.n; ++k) one.nodes[0][k].label = rng() % 3 == 0 ? int(rng() % 2) : -1;
        QpboSolver<REAL> batch(one);
        for (int k = 0; k < model.n; ++k) {
            const int x = one.nodes[0][k].label;
            if (x < 0) continue;
            one.detach_fixed(&one.nodes[0][k], x);
            one.nodes[0][k].is_removed = 1;
            batch.detach_fixed(&batch.nodes[0][k], x, true);
            batch.nodes[0][k].is_removed = 1;
            ++fixed_total;
        }
        ASSERT_EQ(graph_state(one), graph_state(batch));
    }
    EXPECT_GT(fixed_total, 1000);
}
