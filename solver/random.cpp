#include "solver/random.h"

#include <cstdint>
#include <utility>

namespace qpbo {

namespace {
// Unseeded state is 1, as for srand(1).
thread_local std::uint32_t rand_state = 1;
}  // namespace

void srand15(unsigned seed) { rand_state = seed; }

int rand15() {
    // The linear congruential generator of the C standard's sample rand().
    rand_state = rand_state * 1103515245u + 12345u;
    return static_cast<int>((rand_state / 65536u) % 32768u);
}

void shuffle15(int* order, int count) {
    for (int t = 0; t < count - 1; ++t) {
        const int r = rand15();
        const int j = t + static_cast<int>((r / 32768.0) * double(count - t));
        std::swap(order[t], order[j]);
    }
}

void random_permutation(int n, int* a) {
    for (int k = 0; k < n; ++k) a[k] = k;
    shuffle15(a, n);
}

}  // namespace qpbo
