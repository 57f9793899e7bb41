// The work lists of a probing pass: LIST_NUM doubly linked lists over the
// variable indices 0 .. num-1, each closed into a ring through a sentinel head
// at index -r (r = 1 .. LIST_NUM). Every operation but construction takes
// constant time, and a walk that has read GetNext(k) before k is unlinked or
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

    int GetNum() const { return num; }

    // k = -r: first variable of list r (negative when empty); otherwise the
    // successor of variable k (negative after the last one).
    int GetNext(int k) const { return next[k]; }
    int GetPrev(int k) const { return prev[k]; }

    // Unlinks k from the list it is in; k must be in some list.
    void Remove(int k) {
        next[prev[k]] = next[k];
        prev[next[k]] = prev[k];
    }

    // Unlinks k and appends it at the tail of list r_to.
    void Move(int k, int r_to) {
        QPBO_REQUIRE(r_to>=1 && r_to<=LIST_NUM);
        Remove(k);
        next[k] = -r_to;
        prev[k] = prev[-r_to];
        next[prev[-r_to]] = k;
        prev[-r_to] = k;
    }

    // Appends the whole of list r_from, in its order, to list r_to.
    void MoveAll(int r_from, int r_to) {
        QPBO_REQUIRE(r_from>=1 && r_from<=LIST_NUM && r_to>=1 && r_to<=LIST_NUM && r_from!=r_to);
        const int f = next[-r_from];
        if (f < 0) return;
        const int l = prev[-r_from];
        prev[f] = prev[-r_to];
        next[prev[-r_to]] = f;
        prev[-r_to] = l;
        next[l] = -r_to;
        next[-r_from] = prev[-r_from] = -r_from;
    }

private:
    int num;
    int* next_block;  // num + LIST_NUM entries; the heads come first
    int* prev_block;
    int* next;        // = next_block + LIST_NUM, indexable from -LIST_NUM
    int* prev;
};

}  // namespace qpbo
