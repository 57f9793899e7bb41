/*
 * Allocates the two link arrays behind the work lists and threads every variable into list 1, so
 * that the header's operations only ever rewrite links.
 */
#include "solver/probe_lists.h"

#include <cstddef>

namespace qpbo {

ProbeWorkLists::ProbeWorkLists(int n, const int* order, ErrorFunction error_callback)
    : count_(n), next_block(nullptr), prev_block(nullptr), next_(nullptr), prev_(nullptr) {
    QPBO_REQUIRE(n >= 0);
    const std::size_t bytes = sizeof(int) * (std::size_t(n) + LIST_NUM);
    next_block = static_cast<int*>(mem_alloc(bytes));
    // Requested only once the first block exists, so a null prev_block stands for either failure.
    prev_block = next_block ? static_cast<int*>(mem_alloc(bytes)) : nullptr;
    if (!prev_block) {
        mem_free(next_block);
        next_block = nullptr;
        out_of_memory(error_callback);
    }
    next_ = next_block + LIST_NUM;
    prev_ = prev_block + LIST_NUM;
    // A head linked to itself is an empty ring, which lets remove and move work without an empty
    // case.
    for (int r = 1; r <= LIST_NUM; ++r) next_[-r] = prev_[-r] = -r;
    if (n == 0) return;
    if (order) {
        for (int k = 0; k < n; ++k) {
            // -1 is list 1's head: order {2, 0, 1} gives the ring -1, 2, 0, 1, -1.
            prev_[order[k]] = k > 0 ? order[k - 1] : -1;
            next_[order[k]] = k + 1 < n ? order[k + 1] : -1;
        }
        prev_[-1] = order[n - 1];
        next_[-1] = order[0];
    } else {
        for (int k = 0; k < n; ++k) {
            // For k = 0 this is already the head, -1; only the last next_ needs correcting after
            // the loop.
            prev_[k] = k - 1;
            next_[k] = k + 1;
        }
        next_[-1] = 0;
        prev_[-1] = n - 1;
        next_[n - 1] = -1;
    }
}

ProbeWorkLists::~ProbeWorkLists() {
    mem_free(next_block);
    mem_free(prev_block);
}

}  // namespace qpbo
