// Probe work lists against a plain model, the list-head conventions the pass
// relies on.
#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "solver/probe_lists.h"

using qpbo::ProbeWorkLists;

namespace {

// Members of list r from the head, and the negative value that ended the walk.
std::vector<int> walk(const ProbeWorkLists& l, int r, int* end = nullptr) {
    std::vector<int> out;
    // A list's head is addressed by the negated list number, so next(-r) gives the first member,
    // or a negative value if the list is empty. Members are variable indices from 0 up, so the
    // sign alone ends the walk.
    int k = l.next(-r);
    while (k >= 0) {
        out.push_back(k);
        k = l.next(k);
    }
    if (end) *end = k;
    return out;
}

// Every list is a consistent ring: prev mirrors next, the head's prev is the
// last member.
void expect_rings(const ProbeWorkLists& l) {
    for (int r = 1; r <= ProbeWorkLists::LIST_NUM; ++r) {
        // prev starts as the head itself, so the first member must point back to -r, and for an
        // empty list the head must be its own predecessor.
        int prev = -r;
        int k = l.next(-r);
        while (k >= 0) {
            ASSERT_EQ(l.prev(k), prev) << "list " << r;
            prev = k;
            k = l.next(k);
        }
        ASSERT_EQ(k, -r);
        ASSERT_EQ(l.prev(-r), prev) << "list " << r;
    }
}

typedef std::vector<int> V;

}  // namespace

TEST(ProbeWorkLists, Construction) {
    struct Case {
        int num;
        std::vector<int> order;  // empty: none
        V list1;
    };
    const Case cases[] = {
        {0, {}, {}},
        {3, {}, {0, 1, 2}},
        {3, {2, 0, 1}, {2, 0, 1}},
        {1, {0}, {0}},
        {5, {4, 3, 2, 1, 0}, {4, 3, 2, 1, 0}},
    };
    for (const Case& c : cases) {
        // An empty order is passed as null, which must give ascending order: num 3 yields 0, 1, 2.
        ProbeWorkLists l(c.num, c.order.empty() ? nullptr : c.order.data());
        int end = 0;
        EXPECT_EQ(walk(l, 1, &end), c.list1);
        EXPECT_EQ(end, -1);
        EXPECT_EQ(l.prev(-1), c.list1.empty() ? -1 : c.list1.back());
        for (int r = 2; r <= ProbeWorkLists::LIST_NUM; ++r) {
            // Only the sign is tested here; expect_rings below requires the exact value -r.
            EXPECT_LT(l.next(-r), 0);
            EXPECT_EQ(walk(l, r), V());
        }
        expect_rings(l);
    }
    // With num 0 nothing is read from the order.
    ProbeWorkLists empty(0, reinterpret_cast<const int*>(16));
    for (int r = 1; r <= 4; ++r) EXPECT_LT(empty.next(-r), 0);
}

TEST(ProbeWorkLists, MoveAndMoveAll) {
    ProbeWorkLists l(6, nullptr);
    // move_all from an empty list changes neither list.
    l.move_all(3, 1);
    EXPECT_EQ(walk(l, 1), V({0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(walk(l, 3), V());

    l.move(0, 2);
    l.move(1, 4);
    l.move(2, 4);
    // List 2 holds 0 and list 4 holds 1, 2. The moved members go behind those already there, in
    // their own order, giving 0, 1, 2.
    l.move_all(4, 2);
    int end = 0;
    EXPECT_EQ(walk(l, 2, &end), V({0, 1, 2}));
    // The last moved member must now lead to the head of list 2; a stale link would end the walk
    // at -4.
    EXPECT_EQ(end, -2);
    EXPECT_EQ(walk(l, 4), V());
    expect_rings(l);

    // Moving into the same list takes the variable to the tail.
    l.move(3, 3);
    l.move(4, 3);
    l.move(5, 3);
    // 5 is already the tail, so this move must leave 3, 4, 5 as it is.
    l.move(5, 3);
    EXPECT_EQ(walk(l, 3), V({3, 4, 5}));
    // 3 is the first member, so the head's own link has to change as well.
    l.move(3, 3);
    EXPECT_EQ(walk(l, 3), V({4, 5, 3}));
    EXPECT_EQ(walk(l, 1), V());
    expect_rings(l);

    l.remove(5);
    l.remove(0);
    EXPECT_EQ(walk(l, 3), V({4, 3}));
    EXPECT_EQ(walk(l, 2), V({1, 2}));
    expect_rings(l);
}

TEST(ProbeWorkLists, WalkSurvivesMovingTheCurrentVariable) {
    // The pass reads the successor, then moves or unlinks the variable.
    ProbeWorkLists l(5, nullptr);
    std::vector<int> seen;
    int next;
    for (int k = l.next(-1); k >= 0; k = next) {
        // The successor is read first because moving or removing k rewrites its links; read
        // afterwards, it would lead into list 3 or 4.
        next = l.next(k);
        seen.push_back(k);
        if (k % 2) l.move(k, 3);
        else if (k == 2) l.remove(k);
        else l.move(k, 4);
    }
    EXPECT_EQ(seen, V({0, 1, 2, 3, 4}));
    EXPECT_EQ(walk(l, 1), V());
    EXPECT_EQ(walk(l, 3), V({1, 3}));
    EXPECT_EQ(walk(l, 4), V({0, 4}));
    expect_rings(l);
}

TEST(ProbeWorkLists, RandomOperationsAgreeWithModel) {
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        const int n = 1 + int(rng() % 12);
        std::vector<int> order(static_cast<std::size_t>(n));
        for (int k = 0; k < n; ++k) order[std::size_t(k)] = k;
        std::shuffle(order.begin(), order.end(), rng);
        ProbeWorkLists l(n, order.data());
        // Indexed by list number, so entry 0 stays unused.
        std::list<int> model[5];
        std::vector<int> where(std::size_t(n), 1);  // 0: in no list
        model[1].assign(order.begin(), order.end());
        for (int step = 0; step < 60; ++step) {
            const int op = int(rng() % 3);
            const int k = int(rng() % unsigned(n));
            const int r = 1 + int(rng() % 4);
            if (op == 2) {
                int r2 = 1 + int(rng() % 4);
                // Source and target are kept distinct: r = 1 becomes 2, and r = 4 wraps round to
                // 1.
                if (r2 == r) r2 = r % 4 + 1;
                l.move_all(r, r2);
                // This must come before the splice, which empties model[r].
                for (int v : model[r]) where[std::size_t(v)] = r2;
                model[r2].splice(model[r2].end(), model[r]);
            } else if (where[std::size_t(k)] != 0) {
                // Single moves and removals apply only to a variable that is in some list. Once
                // removed, it stays out for the rest of the round.
                model[where[std::size_t(k)]].remove(k);
                if (op == 0) {
                    l.remove(k);
                    where[std::size_t(k)] = 0;
                } else {
                    l.move(k, r);
                    model[r].push_back(k);
                    where[std::size_t(k)] = r;
                }
            }
            for (int t = 1; t <= 4; ++t)
                ASSERT_EQ(walk(l, t), V(model[t].begin(), model[t].end())) << "round " << round;
        }
        // The comparison after each step follows only the forward links; the backward ones are
        // checked once a round.
        expect_rings(l);
    }
}

namespace {
std::string last_fatal;
std::string last_callback;
// Leaves by exception, so control never returns to the code that failed, and keeps the message for
// the test to compare.
[[noreturn]] void throwing_fatal(const char* m) {
    last_fatal = m;
    throw std::runtime_error(m);
}
void note_callback(const char* m) { last_callback = m; }
}  // namespace

TEST(ProbeWorkLists, ExhaustedMemoryGoesThroughTheErrorExit) {
    qpbo::FatalHandler previous = qpbo::set_fatal_handler(throwing_fatal);
    // Both messages are cleared each time, so the second run cannot pass on what the first one
    // left.
    for (long fail_at : {0L, 1L}) {
        last_fatal.clear();
        last_callback.clear();
        qpbo::allocation_failure_after(fail_at);
        EXPECT_THROW({ ProbeWorkLists l(10, nullptr, note_callback); }, std::runtime_error);
        qpbo::allocation_failure_reset();
        // The two channels carry different texts: the handler gets the general message, the
        // callback the specific one.
        EXPECT_EQ(last_fatal, "Unspecified Error");
        EXPECT_EQ(last_callback, "Not enough memory!");
    }
    // The checks above are EXPECT rather than ASSERT, so a failing one still reaches this restore
    // and later tests do not inherit the throwing handler.
    qpbo::set_fatal_handler(previous);
}
