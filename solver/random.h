// The module's pseudo-random generator: the classic C-library contract of
// srand/rand with 15-bit results (0 to 32767), one state per thread that lives
// as long as the module. The platform's rand() is not used: on glibc it
// returns up to 2^31 - 1, and the shuffles of probing and of the improvement
// move are written for 15-bit results.
#pragma once

namespace qpbo {

constexpr int RAND15_MAX = 32767;

void srand15(unsigned seed);  // as srand: the sequence restarts from `seed`
int rand15();                 // as rand: 0 .. RAND15_MAX

// Shuffles order[0 .. count) in place with rand15, the way the improvement
// move's visiting order is shuffled: position t swaps with
// t + floor(rand15() / 32768 * (count - t)), for t = 0 .. count - 2.
void shuffle15(int* order, int count);

// A uniformly drawn permutation of 0 .. n-1 into a: the identity, shuffled by
// shuffle15 (probing's drawn visiting order); n <= 0 leaves a untouched.
void random_permutation(int n, int* a);

}  // namespace qpbo
