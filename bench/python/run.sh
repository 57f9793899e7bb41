#!/usr/bin/env bash
# The Python speed benchmark: builds the extension and the C++ comparison in
# Release against the same solver library, then runs grid_speed.py with the
# Debian interpreter. Run it on a quiet machine; figures in the commit log.
#
#   bench/python/run.sh [grid_speed.py options]
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
BUILD=$ROOT/build/bench-python
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DQPBO_BUILD_PYTHON=ON -DQPBO_BUILD_TESTS=OFF \
    -DQPBO_BUILD_TOOLS=OFF >/dev/null
cmake --build "$BUILD" -j6 >/dev/null
${CXX:-g++} -std=c++17 -O3 -DNDEBUG -Wall -Wextra -Wpedantic -I"$ROOT" bench/python/cpp_build_solve.cpp \
    "$BUILD/libqpbo_solver.a" -o "$BUILD/cpp_build_solve"
PYTHONPATH=$BUILD/python /usr/bin/python3 bench/python/grid_speed.py --cpp "$BUILD/cpp_build_solve" "$@"
