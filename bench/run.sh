#!/bin/sh
# Builds the benchmark in Release and prints the table. Arguments go to
# qpbo_bench (for instance --quick, --runs N, --seed S, --only grid4,nonsub).
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QPBO_BENCH_BUILD:-$root/build-bench}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQPBO_BUILD_BENCH=ON \
      -DQPBO_BUILD_TESTS=OFF -DQPBO_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build" --target qpbo_bench -j8 >/dev/null
exec "$build/bench/qpbo_bench" "$@"
