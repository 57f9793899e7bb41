// Failures that unwind through the solver (a fatal handler or ErrorFunction
// that throws, as the gateway's do) leave no block behind: every temporary
// array of probing, the contraction, the improvement move and the text reader
// is freed on the way out, and the solver itself can still be destroyed.
// Each case forces exhausted memory at every allocation of a call in turn.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#if defined(__unix__)
#include <sys/resource.h>
#endif

#include "support/energy_model.h"
#include "support/fatal_trap.h"
#include "support/probe_energy.h"
#include "support/real_types.h"
#include "support/solver_state.h"
#include "support/solver_internals.h"

// Every solver here has its internals open (support/solver_internals.h).
template <typename REAL>
using QpboSolver = qpbo::SolverInternals<REAL>;

namespace {

// An ErrorFunction that unwinds, like the gateway's.
struct CallbackUnwind {};
void throwing_callback(const char*) { throw CallbackUnwind{}; }

qpbo_test::EnergyModel frustrated_energy(unsigned seed) {
    std::mt19937 rng(seed);
    qpbo_test::RandomEnergyOptions o;
    o.n = 12;
    o.terms = 30;
    o.range = 9;
    o.nonsub_fraction = 0.6;
    return qpbo_test::random_energy(rng, o);
}

// Runs `work` on a fresh solver once to count its allocations, then again
// with allocation n failing, for every n: the call must end through the
// solver's exits, and once the solver is gone no block of the solver's
// allocator may be left.
template <typename REAL>
void every_allocation_fails(bool with_callback, const std::function<void(QpboSolver<REAL>&)>& work) {
    const qpbo_test::EnergyModel m = frustrated_energy(21);
    const qpbo::ErrorFunction cb = with_callback ? throwing_callback : nullptr;
    long allocations = 0;
    {
        QpboSolver<REAL> q(m.n, int(m.pairwise.size()), cb);
        qpbo_test::load(q, m);
        const long before = qpbo::allocation_count();
        work(q);
        allocations = qpbo::allocation_count() - before;
    }
    ASSERT_GT(allocations, 1);
    for (long n = 0; n < allocations; ++n) {
        SCOPED_TRACE(n);
        const long live = qpbo::live_block_count();
        bool failed = false;
        {
            QpboSolver<REAL> q(m.n, int(m.pairwise.size()), cb);
            qpbo_test::load(q, m);
            qpbo_test::FatalTrap trap;
            qpbo_test::AllocationFailure failure(n);
            try {
                work(q);
            } catch (const qpbo_test::FatalError& e) {
                failed = true;
                EXPECT_EQ(e.message, "Unspecified Error");
            } catch (const CallbackUnwind&) {
                failed = true;
            }
        }
        EXPECT_TRUE(failed);
        EXPECT_EQ(qpbo::live_block_count(), live) << "blocks leaked";
    }
}

}  // namespace

template <typename REAL>
class Unwinding : public ::testing::Test {};
TYPED_TEST_SUITE(Unwinding, qpbo_test::RealTypes);

// Several passes with a drawn order, then with a caller's order (carried to
// the later passes), with and without an ErrorFunction.
TYPED_TEST(Unwinding, ProbingLeavesNothing) {
    typedef TypeParam REAL;
    for (const bool callback : {false, true}) {
        for (const bool given_order : {false, true}) {
            SCOPED_TRACE(testing::Message() << "callback " << callback << " order " << given_order);
            every_allocation_fails<REAL>(callback, [given_order](QpboSolver<REAL>& q) {
                typename QpboSolver<REAL>::ProbeOptions o;
                o.max_passes = 4;
                o.weak_after_pass = 1;
                o.spread_steps = 1;
                std::vector<int> order;
                if (given_order) {
                    for (int k = q.GetNodeNum() - 1; k >= 0; --k) order.push_back(k);
                    o.visit_order = order.data();
                } else {
                    o.shuffle_seed = 99;
                }
                std::vector<int> mapping(std::size_t(q.GetNodeNum()));
                q.ProbeAll(mapping.data(), o);
            });
        }
    }
}

TYPED_TEST(Unwinding, ImprovementLeavesNothing) {
    typedef TypeParam REAL;
    every_allocation_fails<REAL>(true, [](QpboSolver<REAL>& q) {
        std::vector<int> order;
        for (int k = 0; k < q.GetNodeNum(); ++k) order.push_back(k);
        q.ImproveLabels(int(order.size()), order.data(), nullptr);
    });
}

// The text reader's file is closed when growing the graph fails midway.
TEST(Unwinding, TextReaderClosesItsFile) {
    const std::string path = ::testing::TempDir() + "unwind_graph.txt";
    {
        QpboSolver<int> q(2, 1);
        q.CreateNodes(40);
        for (int k = 0; k + 1 < 40; ++k) q.AddPairwise(k, k + 1, 0, 3, 2, 1);
        ASSERT_TRUE(q.WriteText(path.c_str(), 0));
    }
    // Without leaks of FILE objects, far more attempts than the process may
    // hold open files at once all get to open the file.
#if defined(__unix__)
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit low = saved;
    low.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
#endif
    int failures = 0;
    for (int attempt = 0; attempt < 3000; ++attempt) {
        QpboSolver<int> q(2, 1);
        qpbo_test::FatalTrap trap;
        qpbo_test::AllocationFailure failure(0);
        try {
            q.ReadText(path.c_str());
        } catch (const qpbo_test::FatalError&) {
            ++failures;
        }
    }
    QpboSolver<int> q(2, 1);
    const bool read = q.ReadText(path.c_str());
#if defined(__unix__)
    setrlimit(RLIMIT_NOFILE, &saved);
#endif
    EXPECT_EQ(failures, 3000);
    EXPECT_TRUE(read);
    EXPECT_EQ(q.GetNodeNum(), 40);
    std::remove(path.c_str());
}
