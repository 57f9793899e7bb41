#!/usr/bin/env bash
# clang-tidy over the production sources with the checks of .clang-tidy
# (every warning an error): the solver, the gateway, the substitute host,
# the tools, and through them the headers of frontend/.
#
#   tests/tidy/run.sh
#
# Ends with a line "tidy: N passed, N failed", one per source file. Without
# clang-tidy (Debian clang-tidy) it says so and counts nothing.
set -uo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
OUT=$ROOT/build/tidy
JOBS=$(nproc 2>/dev/null || echo 2)

TIDY=""
for c in clang-tidy clang-tidy-14; do command -v $c >/dev/null && TIDY=$c && break; done
if [ -z "$TIDY" ] && [ "$(id -u)" -eq 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends clang-tidy >/dev/null 2>&1
    for c in clang-tidy clang-tidy-14; do command -v $c >/dev/null && TIDY=$c && break; done
fi
if [ -z "$TIDY" ]; then
    echo "tidy: skipped (needs clang-tidy: apt-get install clang-tidy)"
    echo "tidy: 0 passed, 0 failed"
    exit 0
fi

mkdir -p "$OUT"
if ! cmake -S "$ROOT" -B "$OUT" -DCMAKE_BUILD_TYPE=Release -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
        -DQPBO_BUILD_TESTS=OFF -DQPBO_BUILD_OCTAVE=OFF >"$OUT/configure.log" 2>&1; then
    cat "$OUT/configure.log"
    echo "tidy: 0 passed, 1 failed"
    exit 1
fi

files=$(git ls-files 'solver/*.cpp' 'gateway/*.cpp' 'host/*.cpp' 'tools/*.cpp')
mkdir -p "$OUT/logs"
# One log per file, so that the failures can be named.
export TIDY OUT
echo "$files" | xargs -P "$JOBS" -n 1 bash -c \
    'log=$OUT/logs/${1//\//_}; "$TIDY" -p "$OUT" --quiet "$1" >"$log.log" 2>&1; echo $? >"$log.rc"' _
passed=0
failed=0
for f in $files; do
    base=$OUT/logs/${f//\//_}
    if [ "$(cat "$base.rc")" = 0 ]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAIL $f"
        grep -E "error:|warning:" "$base.log" | sort -u | head -20
    fi
done
echo "tidy: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
