#!/usr/bin/env bash
# End-to-end tests of the module inside GNU Octave: builds it with the
# project's own build script (matlab/build_qpbo.m, the way users build it)
# into build/octave, then runs every case of run_tests.m in one octave-cli
# process. The last line is "N passed, N failed"; the exit status is 0 only
# when nothing failed.
#
#   tests/octave/run.sh                 build with build_qpbo, then test
#   tests/octave/run.sh --module DIR    test the module already in DIR (for
#                                       instance build/release/matlab, the
#                                       CMake target's output)
#   tests/octave/run.sh --asan          build with AddressSanitizer and run
#                                       with its runtime preloaded
#   tests/octave/run.sh ... PATTERN     run only the cases whose name
#                                       contains PATTERN
#   tests/octave/run.sh --soak [N]      instead of the cases: the soak test
#                                       (soak.m), N random calls (default
#                                       10000) in one process, checked
#                                       against the solver's reference labels
#                                       (qpbo_reference_labels, built here
#                                       from the solver's sources unless
#                                       --reference PATH names one); with
#                                       --asan, under AddressSanitizer
#   tests/octave/run.sh --soak N --seed S   another random sequence (default 1)
set -uo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
MODULE_DIR=""
ASAN=0
PATTERN=""
SOAK=0
SOAK_CALLS=10000
SOAK_SEED=1
REFERENCE=""
while [ $# -gt 0 ]; do
    case "$1" in
        --module) MODULE_DIR=$2; shift 2 ;;
        --asan) ASAN=1; shift ;;
        --soak)
            SOAK=1; shift
            if [ $# -gt 0 ] && [[ "$1" =~ ^[0-9]+$ ]]; then SOAK_CALLS=$1; shift; fi ;;
        --seed) SOAK_SEED=$2; shift 2 ;;
        --reference) REFERENCE=$2; shift 2 ;;
        *) PATTERN=$1; shift ;;
    esac
done

for tool in octave-cli mkoctfile; do
    if ! command -v $tool >/dev/null; then
        echo "$tool not found: install the Debian packages octave and octave-dev"
        echo "0 passed, 1 failed"
        exit 1
    fi
done

OCTAVE=(octave-cli -q --no-history --no-window-system --no-init-file)
ENVIRONMENT=()
if [ $ASAN -eq 1 ]; then
    # Octave itself leaks at exit, so leak reports are off. The quarantine
    # of freed blocks (kept to catch use after free) counts as resident
    # memory: it is kept small and the memory case allows for it.
    # The soak's memory figure means nothing here: the sanitizer's allocator
    # keeps the freed memory of every size class it has used (Octave's own
    # allocations included), so its resident memory climbs with the variety
    # of sizes. The plain soak watches memory; this one only reports it.
    SOAK_ASAN_SLACK=Inf
    ENVIRONMENT=(env "LD_PRELOAD=$(g++ -print-file-name=libasan.so)"
                 "ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:quarantine_size_mb=16"
                 "QPBO_TEST_RSS_SLACK_KB=24576" "QPBO_SOAK_RSS_SLACK_KB=$SOAK_ASAN_SLACK")
fi

if [ -z "$MODULE_DIR" ]; then
    if [ $ASAN -eq 1 ]; then
        MODULE_DIR=$ROOT/build/octave-asan
        FLAGS="'-g', '-fsanitize=address', '-fno-omit-frame-pointer'"
    else
        MODULE_DIR=$ROOT/build/octave
        FLAGS=""
    fi
    mkdir -p "$MODULE_DIR"
    echo "building the module with matlab/build_qpbo.m into $MODULE_DIR"
    start=$(date +%s%N)
    if ! "${OCTAVE[@]}" --eval "addpath('$ROOT/matlab'); build_qpbo('$MODULE_DIR'${FLAGS:+, $FLAGS});" </dev/null; then
        echo "the module did not build"
        echo "0 passed, 1 failed"
        exit 1
    fi
    echo "build: $(( ($(date +%s%N) - start) / 1000000 )) ms"
fi

if [ $SOAK -eq 1 ]; then
    WORK=$ROOT/build/octave-soak
    [ $ASAN -eq 1 ] && WORK=$ROOT/build/octave-asan-soak
    mkdir -p "$WORK"
    if [ -z "$REFERENCE" ]; then
        # The reference is an ordinary program on the solver alone.
        REFERENCE=$WORK/qpbo_reference_labels
        echo "building the soak's reference into $REFERENCE"
        if ! ${CXX:-g++} -std=c++17 -O2 -Wall -Wextra -Wpedantic -I"$ROOT" \
                "$ROOT/tests/octave/reference_labels.cpp" "$ROOT"/solver/*.cpp -o "$REFERENCE"; then
            echo "the soak's reference did not build"
            echo "0 passed, 1 failed"
            exit 1
        fi
    fi
    REFERENCE=$(cd "$(dirname "$REFERENCE")" && pwd)/$(basename "$REFERENCE")
    "${ENVIRONMENT[@]}" "${OCTAVE[@]}" \
        --eval "addpath('$ROOT/tests/octave'); exit(soak('$MODULE_DIR', $SOAK_CALLS, '$REFERENCE', '$WORK', $SOAK_SEED) > 0)" </dev/null
else
    "${ENVIRONMENT[@]}" "${OCTAVE[@]}" \
        --eval "addpath('$ROOT/tests/octave'); exit(run_tests('$MODULE_DIR', '$PATTERN') > 0)" </dev/null
fi
rc=$?
if [ $rc -gt 1 ]; then
    # Octave itself died (a crash in the module ends every later case too).
    echo "octave-cli ended with status $rc"
    echo "0 passed, 1 failed"
fi
exit $rc
