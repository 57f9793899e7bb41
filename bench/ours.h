#pragma once

#include "contender.h"

namespace bench {

// Where a run under callgrind switches the collection of instructions on:
// nowhere (the program is not under callgrind, or collects all), around the
// build (constructor, CreateNodes, AddUnary, AddPairwise) or around Solve.
enum class Collect { none, build, solve };

// Direct interface: construction, Solve, cut priced on `net`.
// extra[0]: unlabelled count; extra[1]: energy of the labels (open ones 0).
RunResult run_ours(const Energy& e, const Network& net, Collect collect);

// Probing with at most `passes` passes after solve and weak persistencies.
// solve_s covers solve + weak + probing; extra[0]: open after the solve,
// extra[1]: open after probing, extra[2]: ns of solve + weak, extra[3]:
// variables of the final graph.
RunResult run_probe(const Energy& e, int passes);

// Improvement from zeros. extra[0]: open after solve + weak; extra[1]:
// energy before the move (open ones at 0); extra[2]: ns of solve + weak;
// extra[3]: energy after the move.
RunResult run_improve(const Energy& e, std::uint64_t seed);

}  // namespace bench
