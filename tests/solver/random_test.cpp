// The 15-bit generator: range, restart by seeding, per-thread state; the
// permutations drawn from it.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "solver/random.h"

namespace {

// Each call advances the calling thread's generator by count steps, so where it is called relative
// to srand15 decides what it returns.
std::vector<int> draws(int count) {
    std::vector<int> v;
    for (int k = 0; k < count; ++k) v.push_back(qpbo::rand15());
    return v;
}

}  // namespace

TEST(Random, FifteenBitRangeIsCoveredEvenly) {
    qpbo::srand15(12345);
    // 2^20 draws over 2^15 values hit each value about 32 times on average, enough to expect both
    // extremes to turn up.
    const int n = 1 << 20;
    int lo = qpbo::RAND15_MAX, hi = 0, odd = 0;
    std::vector<int> buckets(8, 0);
    for (int k = 0; k < n; ++k) {
        const int r = qpbo::rand15();
        ASSERT_GE(r, 0);
        ASSERT_LE(r, qpbo::RAND15_MAX);
        lo = std::min(lo, r);
        hi = std::max(hi, r);
        odd += r & 1;
        // The top three of the 15 bits pick the bucket: 32767 >> 12 is 7. The range assertions
        // above return on failure, so the index stays within 0..7.
        ++buckets[std::size_t(r >> 12)];
    }
    EXPECT_EQ(lo, 0);
    EXPECT_EQ(hi, 32767);
    EXPECT_NEAR(odd, n / 2, n / 50);
    for (int b : buckets) EXPECT_NEAR(b, n / 8, n / 100);
}

TEST(Random, SeedingRestartsTheSequence) {
    qpbo::srand15(7);
    const std::vector<int> a = draws(50);
    qpbo::srand15(8);
    const std::vector<int> b = draws(50);
    qpbo::srand15(7);
    EXPECT_EQ(draws(50), a);
    EXPECT_NE(a, b);
    // An unseeded thread starts where srand15(1) does.
    qpbo::srand15(1);
    const std::vector<int> one = draws(20);
    std::vector<int> fresh;
    // join() must come before the comparison, since the thread writes fresh by reference.
    std::thread([&] { fresh = draws(20); }).join();
    EXPECT_EQ(fresh, one);
}

TEST(Random, EachThreadHasItsOwnState) {
    qpbo::srand15(99);
    const std::vector<int> expected = draws(40);
    qpbo::srand15(99);
    // Takes half of the 40 draws before the other thread runs and half after; if that thread's
    // seeding or draws reached this state, the joined halves would differ from expected.
    std::vector<int> mine = draws(20);
    std::vector<int> other_seeded, other_again;
    std::thread([&] {
        qpbo::srand15(99);  // does not touch the main thread's state
        other_seeded = draws(30);
        qpbo::srand15(99);
        other_again = draws(30);
    }).join();
    const std::vector<int> rest = draws(20);
    mine.insert(mine.end(), rest.begin(), rest.end());
    EXPECT_EQ(mine, expected);
    EXPECT_EQ(other_seeded, other_again);
    EXPECT_EQ(other_seeded, std::vector<int>(expected.begin(), expected.begin() + 30));
}

TEST(RandomPermutation, SmallAndDeterministic) {
    int a[1] = {42};
    qpbo::random_permutation(0, a);
    EXPECT_EQ(a[0], 42);
    // One element can only become 0, so the 42 is overwritten, whereas a count of 0 left it alone.
    qpbo::random_permutation(1, a);
    EXPECT_EQ(a[0], 0);

    std::vector<int> p(50), q(50);
    qpbo::srand15(5);
    qpbo::random_permutation(50, p.data());
    qpbo::srand15(5);
    qpbo::random_permutation(50, q.data());
    EXPECT_EQ(p, q);
    std::vector<int> sorted = p;
    std::sort(sorted.begin(), sorted.end());
    for (int k = 0; k < 50; ++k) EXPECT_EQ(sorted[std::size_t(k)], k);
    // The loop above has shown sorted to be 0..49, so a copy serves as the identity permutation.
    std::vector<int> identity(sorted);
    EXPECT_NE(p, identity);
}

TEST(RandomPermutation, EveryValueReachesEveryPlace) {
    const int n = 5;
    int seen[n][n] = {};
    qpbo::srand15(11);
    for (int t = 0; t < 2000; ++t) {
        int a[n];
        qpbo::random_permutation(n, a);
        // Rows are places and columns are values, so a[k] must lie in 0..4.
        for (int k = 0; k < n; ++k) ++seen[k][a[k]];
    }
    // Roughly uniform: each of the 25 cells expects 400 draws.
    for (int k = 0; k < n; ++k)
        for (int v = 0; v < n; ++v) EXPECT_GT(seen[k][v], 250) << k << " " << v;
}
