// The chunked pools: chunk counts, walk order, reuse after Rewind, free-list
// order, and exhausted memory.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "solver/pools.h"
#include "support/fatal_trap.h"

using qpbo::ChunkFreeList;
using qpbo::ChunkStack;
using namespace qpbo_test;

namespace {

struct Record {  // a FixRecord-like item with a wider member
    void* node;
    double amount;
};

template <typename T>
class ChunkStackTyped : public ::testing::Test {};
typedef ::testing::Types<int, void*, Record> ItemTypes;
TYPED_TEST_SUITE(ChunkStackTyped, ItemTypes);

template <typename T>
T make(int k) {
    T t{};
    std::memcpy(&t, &k, sizeof(k) < sizeof(T) ? sizeof(k) : sizeof(T));
    return t;
}
template <typename T>
int value_of(const T& t) {
    int k = 0;
    std::memcpy(&k, &t, sizeof(k) < sizeof(T) ? sizeof(k) : sizeof(T));
    return k;
}

// The items in the order of a walk with FirstItem and NextItem, which
// ForEach must give too.
template <typename T>
std::vector<int> walk(ChunkStack<T>& s) {
    std::vector<int> seen, visited;
    for (T* t = s.FirstItem(); t; t = s.NextItem()) seen.push_back(value_of(*t));
    s.ForEach([&](const T& t) { visited.push_back(value_of(t)); });
    EXPECT_EQ(visited, seen);
    return seen;
}

}  // namespace

TYPED_TEST(ChunkStackTyped, WalkOrderChunksAndRewind) {
    ChunkStack<TypeParam> s(128, nullptr);
    EXPECT_EQ(s.FirstItem(), nullptr);  // no chunks
    EXPECT_EQ(s.NextItem(), nullptr);   // and a walk that has ended stays ended

    const long before = qpbo::allocation_count();
    std::vector<int> expected;
    std::vector<TypeParam*> first_round;
    for (int k = 0; k < 129; ++k) {
        TypeParam* t = s.Append(1);
        ASSERT_EQ(reinterpret_cast<std::uintptr_t>(t) % alignof(TypeParam), 0u);
        *t = make<TypeParam>(1000 + k);
        expected.push_back(1000 + k);
        first_round.push_back(t);
    }
    EXPECT_EQ(qpbo::allocation_count() - before, 2);  // two chunks
    EXPECT_EQ(walk(s), expected);
    EXPECT_EQ(s.NextItem(), nullptr);
    EXPECT_EQ(walk(s), expected);  // a second walk starts again

    s.Rewind();
    EXPECT_EQ(s.FirstItem(), nullptr);  // rewound, not appended to
    expected.clear();
    for (int k = 0; k < 129; ++k) {
        TypeParam* t = s.Append(1);
        EXPECT_EQ(t, first_round[std::size_t(k)]);  // the same storage, in the same order
        *t = make<TypeParam>(-k);
        expected.push_back(-k);
    }
    EXPECT_EQ(qpbo::allocation_count() - before, 2);  // no third chunk
    EXPECT_EQ(walk(s), expected);
}

TEST(ChunkStack, RunsThatDoNotFitMoveToTheNextChunk) {
    ChunkStack<int> s(8, nullptr);
    const long before = qpbo::allocation_count();
    int* a = s.Append(5);
    int* b = s.Append(3);  // exactly fills the first chunk
    EXPECT_EQ(b, a + 5);
    int* c = s.Append(6);
    int* d = s.Append(3);  // 6 + 3 > 8: a third chunk; the rest of the second is skipped
    EXPECT_EQ(qpbo::allocation_count() - before, 3);
    for (int k = 0; k < 5; ++k) a[k] = k;
    for (int k = 0; k < 3; ++k) b[k] = 5 + k;
    for (int k = 0; k < 6; ++k) c[k] = 8 + k;
    for (int k = 0; k < 3; ++k) d[k] = 14 + k;
    std::vector<int> expected;
    for (int k = 0; k < 17; ++k) expected.push_back(k);
    EXPECT_EQ(walk(s), expected);

    // After a Rewind in the middle of a second fill, chunks behind the current
    // one are empty and are taken up again in order.
    s.Rewind();
    int* a2 = s.Append(8);
    EXPECT_EQ(a2, a);
    s.Append(1);  // second chunk
    s.Rewind();
    EXPECT_EQ(s.Append(8), a);
    EXPECT_EQ(s.Append(6), c);
    EXPECT_EQ(s.Append(3), d);
    EXPECT_EQ(qpbo::allocation_count() - before, 3);
}

TEST(ChunkFreeList, AscendingFirstChunkThenLifo) {
    ChunkFreeList<Record> f(128, nullptr);
    const long before = qpbo::allocation_count();
    std::vector<Record*> got;
    for (int k = 0; k < 128; ++k) {
        got.push_back(f.Acquire());
        got.back()->amount = k;
        if (k) {
            EXPECT_GT(got[std::size_t(k)], got[std::size_t(k) - 1]);
        }
    }
    EXPECT_EQ(qpbo::allocation_count() - before, 1);
    EXPECT_EQ(got.back() - got.front(), 127);  // one chunk, consecutive
    Record* extra = f.Acquire();
    EXPECT_EQ(qpbo::allocation_count() - before, 2);  // the 129th makes a second chunk
    EXPECT_TRUE(extra < got.front() || extra > got.back());
    for (int k = 0; k < 128; ++k) EXPECT_EQ(got[std::size_t(k)]->amount, k);  // items untouched

    f.Release(got[5]);
    EXPECT_EQ(f.Acquire(), got[5]);
    f.Release(got[1]);
    f.Release(got[2]);
    f.Release(extra);
    EXPECT_EQ(f.Acquire(), extra);
    EXPECT_EQ(f.Acquire(), got[2]);
    EXPECT_EQ(f.Acquire(), got[1]);
    // The rest of the second chunk comes next, ascending.
    Record* r1 = f.Acquire();
    Record* r2 = f.Acquire();
    EXPECT_EQ(r1, extra + 1);
    EXPECT_EQ(r2, extra + 2);
    EXPECT_EQ(qpbo::allocation_count() - before, 2);
}

TEST(Pools, ExhaustedMemory) {
    struct Case {
        const char* what;
        bool callback;
        int prefill;  // items taken before the failing chunk
    };
    const Case cases[] = {
        {"stack", true, 0},     {"stack", false, 0},     {"stack", true, 128},
        {"free list", true, 0}, {"free list", false, 0}, {"free list", true, 128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.what << " " << c.callback << " " << c.prefill);
        callback_messages().clear();
        const qpbo::ErrorFunction cb = c.callback ? record_callback : nullptr;
        const bool stack = std::string(c.what) == "stack";
        const std::string msg = fatal_message([&] {
            ChunkStack<int> s(128, cb);
            ChunkFreeList<Record> f(128, cb);
            for (int k = 0; k < c.prefill; ++k) stack ? (void)s.Append(1) : (void)f.Acquire();
            AllocationFailure fail(0);
            if (stack) {
                s.Append(1);
            } else {
                f.Acquire();
            }
        });
        EXPECT_EQ(msg, "Unspecified Error");
        EXPECT_EQ(callback_messages(),
                  c.callback ? std::vector<std::string>{"Not enough memory!"} : std::vector<std::string>{});
    }
}
