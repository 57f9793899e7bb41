#!/usr/bin/env bash
# Runs the C++ test executables under valgrind's memcheck (leak check full):
# any invalid access, use of an uninitialised value, or definite or indirect
# leak fails the executable.
#
#   tests/memcheck/run.sh [BUILD_DIR]
#
# Builds a RelWithDebInfo tree without sanitizers in build/memcheck unless an
# existing build directory is given. Environment:
#   QPBO_MEMCHECK_ONLY="storage gateway_entry"   run only these (names without
#                                               the qpbo_ prefix and _test suffix)
#   QPBO_MEMCHECK_JOBS=N                        parallel valgrind processes
#   QPBO_MEMCHECK_TIMEOUT=S                     limit per process (default 600)
# Every executable runs, split into GoogleTest shards so the machine's cores
# are used; the cases listed in FILTERS below are left out (too slow under
# valgrind, or beyond its emulation). Death tests stay in: their forked children are not checked
# (--child-silent-after-fork), the parent is.
# Ends with a line "memcheck: N passed, N failed" counting executables.
set -uo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
JOBS=${QPBO_MEMCHECK_JOBS:-$(nproc 2>/dev/null || echo 2)}
TIMEOUT=${QPBO_MEMCHECK_TIMEOUT:-600}

# Negative GoogleTest filters per executable (without qpbo_ and _test):
# "name:pattern[:pattern...]", for cases too slow under valgrind or that
# valgrind cannot run faithfully.
FILTERS=(
    # valgrind computes long double in 64-bit precision, and these cases
    # check int64 energies near the type's range exactly in long double
    "probe_overflow:*NearTheRange*"
    # the table that compares every way of holding against the plain pass
    # takes about 12 s per type natively; the other probing cases run the
    # same holds (local ones by default, the trees' in the brute-force case)
    "probe:*ShortcutsMapAsThePlainPass*"
)

if ! command -v valgrind >/dev/null; then
    if [ "$(id -u)" -eq 0 ]; then
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends valgrind >/dev/null 2>&1
    fi
    if ! command -v valgrind >/dev/null; then
        echo "memcheck: skipped (needs valgrind: apt-get install valgrind)"
        echo "memcheck: 0 passed, 0 failed"
        exit 0
    fi
fi

T0=$(date +%s)
if [ $# -ge 1 ]; then
    BUILD=$(cd "$1" && pwd)
else
    BUILD=$ROOT/build/memcheck
    mkdir -p "$BUILD"
    if ! cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQPBO_SANITIZE=OFF \
            -DQPBO_BUILD_TOOLS=OFF >"$BUILD/configure.log" 2>&1 ||
       ! cmake --build "$BUILD" -j "$JOBS" >"$BUILD/build.log" 2>&1; then
        tail -40 "$BUILD/build.log" "$BUILD/configure.log" 2>/dev/null
        echo "memcheck: 0 passed, 1 failed"
        exit 1
    fi
    echo "built $BUILD in $(( $(date +%s) - T0 )) s"
fi

mapfile -t EXES < <(find "$BUILD" -type f -perm -u+x -name 'qpbo_*_test' | sort)
if [ -n "${QPBO_MEMCHECK_ONLY:-}" ]; then
    keep=()
    for exe in "${EXES[@]}"; do
        short=$(basename "$exe"); short=${short#qpbo_}; short=${short%_test}
        for want in $QPBO_MEMCHECK_ONLY; do [ "$short" = "$want" ] && keep+=("$exe"); done
    done
    EXES=("${keep[@]}")
fi
if [ ${#EXES[@]} -eq 0 ]; then
    echo "memcheck: no test executables found in $BUILD"
    echo "memcheck: 0 passed, 1 failed"
    exit 1
fi

negative_filter() {  # the GoogleTest negative patterns of one executable
    local short=$1 entry pats=""
    for entry in "${FILTERS[@]}"; do
        [ "${entry%%:*}" = "$short" ] && pats="$pats:${entry#*:}"
    done
    echo "${pats#:}"
}

# Shards: enough to keep every core busy, at most 4 per executable.
SHARDS=$(( (JOBS + ${#EXES[@]} - 1) / ${#EXES[@]} ))
[ $SHARDS -gt 4 ] && SHARDS=4
[ $SHARDS -lt 1 ] && SHARDS=1

LOGS=$BUILD/memcheck-logs
rm -rf "$LOGS"; mkdir -p "$LOGS"
jobs_file=$LOGS/jobs
for exe in "${EXES[@]}"; do
    short=$(basename "$exe"); short=${short#qpbo_}; short=${short%_test}
    for ((s = 0; s < SHARDS; s++)); do
        neg=$(negative_filter "$short")
        echo "$exe $short $s ${neg:-none}" >>"$jobs_file"
    done
done

run_one() {  # run_one EXE SHORT SHARD NEGATIVE_FILTER
    local exe=$1 short=$2 shard=$3 neg=$4 log="$LOGS/$2.$3.log" t0 rc
    [ "$neg" = none ] && neg=""
    t0=$(date +%s)
    GTEST_TOTAL_SHARDS=$SHARDS GTEST_SHARD_INDEX=$shard \
    timeout "$TIMEOUT" valgrind --tool=memcheck --error-exitcode=1 --leak-check=full \
        --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect \
        --num-callers=30 --child-silent-after-fork=yes \
        "$exe" ${neg:+--gtest_filter=-$neg} --gtest_brief=1 >"$log" 2>&1
    rc=$?
    local cases errs
    cases=$(grep -Eo '\[==========\] [0-9]+ tests?' "$log" | tail -1 | grep -Eo '[0-9]+')
    errs=$(grep -Eo 'ERROR SUMMARY: [0-9]+ errors' "$log" | tail -1 | grep -Eo '[0-9]+')
    local what="ok"
    if [ $rc -eq 124 ]; then what="TIMED OUT after ${TIMEOUT} s"
    elif [ $rc -ne 0 ]; then what="FAILED (exit $rc)"; fi
    printf '%-32s shard %d/%d: %4s cases, %s memcheck errors, %3d s: %s\n' \
        "$short" $((shard + 1)) "$SHARDS" "${cases:-?}" "${errs:-?}" $(( $(date +%s) - t0 )) "$what" \
        >"$LOGS/$short.$shard.result"
    [ $rc -eq 0 ]
}
export -f run_one
export LOGS SHARDS TIMEOUT

echo "valgrind memcheck on ${#EXES[@]} executables x $SHARDS shards, $JOBS at a time"
[ ${#FILTERS[@]} -gt 0 ] && echo "left out:$(printf ' %s' "${FILTERS[@]}")"
T1=$(date +%s)
xargs -P "$JOBS" -L 1 bash -c 'run_one "$0" "$1" "$2" "$3"' <"$jobs_file"

PASSED=0
FAILED=0
for exe in "${EXES[@]}"; do
    short=$(basename "$exe"); short=${short#qpbo_}; short=${short%_test}
    ok=1
    for ((s = 0; s < SHARDS; s++)); do
        result=$LOGS/$short.$s.result
        if [ -f "$result" ]; then cat "$result"; else echo "$short shard $((s + 1)): did not run"; fi
        if [ ! -f "$result" ] || ! grep -q ': ok$' "$result"; then
            ok=0
            log=$LOGS/$short.$s.log
            echo "  --- $log (first memcheck report or failure):"
            grep -E -m1 -A25 '^==[0-9]+== (Invalid|Conditional|Use of|Mismatched|Syscall|[0-9,]+ bytes in)|\[  FAILED  \]' "$log" | sed 's/^/  /'
        fi
    done
    if [ $ok -eq 1 ]; then PASSED=$((PASSED + 1)); else FAILED=$((FAILED + 1)); fi
done
echo "valgrind time $(( $(date +%s) - T1 )) s, total $(( $(date +%s) - T0 )) s"
echo "memcheck: $PASSED passed, $FAILED failed"
[ $FAILED -eq 0 ]
