// Contraction after probing: the final mapping, the carried seed labels, the
// constant variable, the energy the smaller graph keeps, and compose_mapping.
#include <gtest/gtest.h>

#include <cstdint>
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
using qpbo_test::EnergyModel;

namespace {

typedef std::vector<int> V;

}  // namespace

TEST(ContractGraph, MappingTable) {
    struct Case {
        const char* what;
        V pass_mapping;  // encoding of the pass: -1 live, 0/1 fixed, 2(k+1)+s merged
        V seeds;
        V final_mapping;
        int node_num_new;
    };
    const Case cases[] = {
        {"everything fixed", {0, 1, 1, 0}, {0, 0, 0, 0}, {0, 1, 1, 0}, 1},
        {"nothing fixed", {-1, -1, -1, -1}, {0, 0, 0, 0}, {2, 4, 6, 8}, 5},
        {"fix and merge", {-1, 1, -1, 3}, {0, 0, 0, 0}, {2, 1, 4, 3}, 3},
        // 2 merged into 1 with parity 1, then 1 into 0 with parity 1.
        {"chain", {-1, 3, 5}, {0, 0, 0}, {2, 3, 2}, 2},
        {"chain whose members come before their target", {7, -1, 5}, {0, 0, 0}, {2, 2, 3}, 2},
        // 1 merged into 0 with parity 1, and 0 fixed to 0 later.
        {"merged into a fixed one", {0, 3, -1}, {0, 0, 0}, {0, 1, 2}, 2},
        {"merged into a fixed one, no flip", {1, 2, 2}, {0, 0, 0}, {1, 1, 1}, 1},
        {"seed 1 survivor", {-1, -1}, {1, 0}, {2, 4}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int n = int(c.pass_mapping.size());
        QpboSolver<int> q(n, 4);
        q.CreateNodes(n);
        for (int k = 0; k < n; ++k) q.SeedLabel(k, c.seeds[std::size_t(k)]);
        V mapping = c.pass_mapping;
        q.contract_graph(mapping.data());
        EXPECT_EQ(mapping, c.final_mapping);
        ASSERT_EQ(q.GetNodeNum(), c.node_num_new);
        EXPECT_EQ(q.stage, 0);
        EXPECT_EQ(q.const_energy, 0);
        // The constant variable: term (0, 1), no edges, label and seed 0.
        EXPECT_EQ(q.nodes[0][0].tr_cap, 1);
        EXPECT_EQ(q.nodes[0][0].first, qpbo::REF_NULL);
        EXPECT_EQ(q.nodes[0][0].label, 0);
        // Each survivor's new variable starts with its seed as label and seed.
        for (int k = 0; k < n; ++k) {
            if (c.pass_mapping[std::size_t(k)] != -1) continue;
            const int v = mapping[std::size_t(k)] / 2;
            EXPECT_EQ(mapping[std::size_t(k)] % 2, 0);
            EXPECT_EQ(q.ReadLabel(v), c.seeds[std::size_t(k)]);
            EXPECT_EQ(int(q.nodes[0][v].seed_label), c.seeds[std::size_t(k)]);
        }
    }
}

TEST(ComposeMapping, Table) {
    V m = {0, 1, 2, 3, 4};
    const V m1 = {0, 3, 2};
    qpbo::compose_mapping(5, m.data(), m1.data());
    EXPECT_EQ(m, V({0, 1, 3, 2, 2}));
}

TEST(ComposeMapping, AgreesWithCarryingBackTwice) {
    // Carrying a labelling back through the composed mapping equals carrying
    // it back through each mapping in turn.
    std::mt19937 rng(3);
    for (int round = 0; round < 300; ++round) {
        const int nb = 1 + int(rng() % 6), nc = 1 + int(rng() % 5), n = 1 + int(rng() % 8);
        V a(static_cast<std::size_t>(n)), b(static_cast<std::size_t>(nb));
        for (int& v : a) v = int(rng() % unsigned(2 * nb));
        for (int& v : b) v = int(rng() % unsigned(2 * nc));
        b[0] = 0;  // the constant variable stays the constant
        V y(static_cast<std::size_t>(nc));
        for (int& v : y) v = int(rng() % 2);
        y[0] = 0;
        const V expected = qpbo_test::carry_back(a, qpbo_test::carry_back(b, y));
        qpbo::compose_mapping(n, a.data(), b.data());
        for (int v : a) EXPECT_GE(v, 0);
        EXPECT_EQ(qpbo_test::carry_back(a, y), expected);
    }
}

template <typename REAL>
class ContractEnergy : public ::testing::Test {};
TYPED_TEST_SUITE(ContractEnergy, qpbo_test::RealTypes);

// After a solve and random fixes and merges, the smaller graph keeps the
// energy: for every labelling that obeys the edits, its value on the smaller
// graph is twice the original energy plus one constant, and the mapping
// carries the smaller graph's labelling back to it.
TYPED_TEST(ContractEnergy, KeepsTheEnergyOfEveryConsistentLabelling) {
    typedef TypeParam REAL;
    std::mt19937 rng(17);
    for (int round = 0; round < 300; ++round) {
        qpbo_test::RandomEnergyOptions o;
        o.n = 2 + int(rng() % 7);
        o.terms = int(rng() % 14);
        o.nonsub_fraction = 0.4;
        o.repeat_pairs = 0.2;
        const EnergyModel model = qpbo_test::random_energy(rng, o);
        QpboSolver<REAL> q(model.n, int(model.pairwise.size()));
        qpbo_test::load(q, model);
        const int n = model.n;
        V mapping(std::size_t(n), -1);
        const bool stage1 = round % 5 != 0;
        if (stage1) {
            q.all_submodular = false;
            q.Solve();  // leaves residual flows that differ between the copies
            const int edits = int(rng() % unsigned(n));
            for (int t = 0; t < edits; ++t) {
                V live;
                for (int k = 0; k < n; ++k)
                    if (mapping[std::size_t(k)] == -1) live.push_back(k);
                if (live.size() < 2) break;
                const int i = live[rng() % live.size()];
                int j;
                do j = live[rng() % live.size()];
                while (j == i);
                if (rng() % 3 == 0) {
                    const int x = int(rng() % 2);
                    q.detach_fixed(&q.nodes[0][j], x);
                    mapping[std::size_t(j)] = x;
                } else {
                    const int s = int(rng() % 2);
                    q.merge_into(&q.nodes[0][i], &q.nodes[0][j], s);
                    mapping[std::size_t(j)] = 2 * i + 2 + s;
                }
                q.nodes[0][j].is_removed = 1;
            }
        }
        // The labellings that obey the edits, with their energies.
        std::vector<V> consistent;
        for (std::uint32_t code = 0; code < (1u << n); ++code) {
            V x(static_cast<std::size_t>(n));
            for (int k = 0; k < n; ++k) x[std::size_t(k)] = (code >> k) & 1;
            bool ok = true;
            for (int k = 0; k < n && ok; ++k) {
                const int m = mapping[std::size_t(k)];
                if (m == 0 || m == 1) ok = x[std::size_t(k)] == m;
                else if (m >= 2) ok = x[std::size_t(k)] == (x[std::size_t(m / 2 - 1)] ^ (m & 1));
            }
            if (ok) consistent.push_back(x);
        }
        q.contract_graph(mapping.data());
        ASSERT_EQ(q.stage, 0);
        const int n_new = q.GetNodeNum();
        bool first = true;
        long double offset = 0;
        for (const V& x : consistent) {
            V y(std::size_t(n_new), 0);
            for (int k = 0; k < n; ++k) {
                const int m = mapping[std::size_t(k)];
                if (m >= 2) y[std::size_t(m / 2)] = x[std::size_t(k)] ^ (m & 1);
            }
            ASSERT_EQ(qpbo_test::carry_back(mapping, y), x) << "round " << round;
            const long double d = qpbo_test::network_energy(q, y) - 2 * model.evaluate(x);
            if (first) offset = d, first = false;
            ASSERT_EQ(d, offset) << "round " << round;
        }
        // No edge of the smaller graph touches the constant variable or
        // joins a variable to itself.
        for (const auto* a = q.arcs[0]; a < q.arc_end[0]; ++a) {
            if (!a->sister) continue;
            const int h = q.node_index(q.head_of(a)), t = q.node_index(q.head_of(q.sister_of(a)));
            EXPECT_NE(h, t);
            EXPECT_NE(h, 0);
        }
    }
}
