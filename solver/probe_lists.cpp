#include "solver/probe_lists.h"

#include <cstddef>

namespace qpbo {

ProbeWorkLists::ProbeWorkLists(int n, const int* order, ErrorFunction error_callback)
    : num(n), next_block(nullptr), prev_block(nullptr), next(nullptr), prev(nullptr) {
    QPBO_REQUIRE(n >= 0);
    const std::size_t bytes = sizeof(int) * (std::size_t(n) + LIST_NUM);
    next_block = static_cast<int*>(mem_alloc(bytes));
    prev_block = next_block ? static_cast<int*>(mem_alloc(bytes)) : nullptr;
    if (!prev_block) {
        mem_free(next_block);
        next_block = nullptr;
        out_of_memory(error_callback);
    }
    next = next_block + LIST_NUM;
    prev = prev_block + LIST_NUM;
    for (int r = 1; r <= LIST_NUM; ++r) next[-r] = prev[-r] = -r;
    if (n == 0) return;
    if (order) {
        for (int k = 0; k < n; ++k) {
            prev[order[k]] = k > 0 ? order[k - 1] : -1;
            next[order[k]] = k + 1 < n ? order[k + 1] : -1;
        }
        prev[-1] = order[n - 1];
        next[-1] = order[0];
    } else {
        for (int k = 0; k < n; ++k) {
            prev[k] = k - 1;
            next[k] = k + 1;
        }
        next[-1] = 0;
        prev[-1] = n - 1;
        next[n - 1] = -1;
    }
}

ProbeWorkLists::~ProbeWorkLists() {
    mem_free(next_block);
    mem_free(prev_block);
}

}  // namespace qpbo
