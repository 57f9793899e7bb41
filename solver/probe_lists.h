// The work lists of a probing pass: LIST_NUM doubly linked lists over the
// variable indices 0 .. num-1, each closed into a ring through a sentinel head
// at index -r (r = 1 .. LIST_NUM). Every operation but construction takes
// constant time, and a walk that has read next(k) before k is unlinked or
// moved continues correctly from the value it read. The record does not
// depend on the energy type.
#pragma once

#include "solver/errors.h"

namespace qpbo {

class ProbeWorkLists {
public:
    static constexpr int LIST_NUM = 4;

    // List 1 holds every variable, in the order of `order` (num entries listing
    // each index once) or ascending when `order` is null; lists 2 .. LIST_NUM
    // start empty. Exhausted memory goes through out_of_memory(error_callback).
    ProbeWorkLists(int num, const int* order, ErrorFunction error_callback = nullptr);
    ProbeWorkLists(const ProbeWorkLists&) = delete;
    ProbeWorkLists& operator=(const ProbeWorkLists&) = delete;
    ~ProbeWorkLists();

    int count() const { return count_; }

    // k = -r: first variable of list r (negative when empty); otherwise the
    // successor of variable k (negative after the last one).
    int next(int k) const { return next_[k]; }
    int prev(int k) const { return prev_[k]; }

    // Unlinks k from the list it is in; k must be in some list.
    void remove(int k) {
        next_[prev_[k]] = next_[k];
        prev_[next_[k]] = prev_[k];
    }

    // Unlinks k and appends it at the tail of list r_to.
    void move(int k, int r_to) {
        QPBO_REQUIRE(r_to >= 1 && r_to <= LIST_NUM);
        remove(k);
        next_[k] = -r_to;
        prev_[k] = prev_[-r_to];
        next_[prev_[-r_to]] = k;
        prev_[-r_to] = k;
    }

    // Appends the whole of list r_from, in its order, to list r_to.
    void move_all(int r_from, int r_to) {
        QPBO_REQUIRE(r_from >= 1 && r_from <= LIST_NUM && r_to >= 1 && r_to <= LIST_NUM && r_from != r_to);
        const int f = next_[-r_from];
        if (f < 0) return;
        const int l = prev_[-r_from];
        prev_[f] = prev_[-r_to];
        next_[prev_[-r_to]] = f;
        prev_[-r_to] = l;
        next_[l] = -r_to;
        next_[-r_from] = prev_[-r_from] = -r_from;
    }

private:
    int count_;
    int* next_block;  // count_ + LIST_NUM entries; the heads come first
    int* prev_block;
    int* next_;  // = next_block + LIST_NUM, indexable from -LIST_NUM
    int* prev_;
};

}  // namespace qpbo
