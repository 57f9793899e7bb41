#!/usr/bin/env bash
# The fuzz targets with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer (Debian's clang): the gateway's
# (tests/fuzz/gateway_fuzz.cpp; inputs in tests/fuzz/corpus and
# tests/fuzz/regressions) and the text reader's (tests/fuzz/text_fuzz.cpp;
# inputs in tests/fuzz/text_corpus and tests/fuzz/text_regressions). For each:
#   1. builds it in build/fuzz;
#   2. replays the saved corpus and every regression input, each regression
#      in a process of its own;
#   3. fuzzes for a fixed time, starting from a copy of the corpus (the
#      repository is never written; new inputs and crashes stay in build/fuzz).
#
#   tests/fuzz/run.sh [SECONDS [TEXT_SECONDS]]
#                                    fuzzing time of the gateway target,
#                                    default 60, at most 120 (the first ~11 s
#                                    of it go to running the corpus), and of
#                                    the text target, default 20, at most 120
#   QPBO_FUZZ_JOBS=N                 compile jobs (default: nproc)
#
# To keep what a run found: merge the work directory into the corpus with
#   build/fuzz/gateway_fuzz -merge=1 tests/fuzz/corpus build/fuzz/work
#   build/fuzz/text_fuzz -merge=1 tests/fuzz/text_corpus build/fuzz/text-work
# and copy a crash from build/fuzz/artifacts (text-artifacts) into the
# target's regressions folder.
#
# A long campaign of either target (10^7 runs in parallel jobs, by hand, not
# in CI): tests/fuzz/campaign.sh [RUNS] [JOBS] [gateway|text].
#
# Ends with a line "fuzz: N passed, N failed", counting each corpus replay as
# one, each regression input as one, and each fuzzing run as one.
set -uo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
SECONDS_TO_FUZZ=${1:-60}
[ "$SECONDS_TO_FUZZ" -gt 120 ] && SECONDS_TO_FUZZ=120
TEXT_SECONDS=${2:-20}
[ "$TEXT_SECONDS" -gt 120 ] && TEXT_SECONDS=120
JOBS=${QPBO_FUZZ_JOBS:-$(nproc 2>/dev/null || echo 2)}
OUT=$ROOT/build/fuzz
T0=$(date +%s)

CLANG=""
for c in clang++ clang++-14; do command -v $c >/dev/null && CLANG=$c && break; done
if [ -z "$CLANG" ] || ! dpkg -s libclang-rt-14-dev >/dev/null 2>&1; then
    if [ "$(id -u)" -eq 0 ]; then
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends clang libclang-rt-14-dev >/dev/null 2>&1
        for c in clang++ clang++-14; do command -v $c >/dev/null && CLANG=$c && break; done
    fi
fi
if [ -z "$CLANG" ]; then
    echo "fuzz: skipped (needs clang and libclang-rt-14-dev: apt-get install clang libclang-rt-14-dev)"
    echo "fuzz: 0 passed, 0 failed"
    exit 0
fi
if [ ! -f "$ROOT/host/host.h" ] || ! ls "$ROOT"/gateway/*.cpp >/dev/null 2>&1; then
    echo "fuzz: skipped (the tree has no gateway or substitute host yet)"
    echo "fuzz: 0 passed, 0 failed"
    exit 0
fi

# ------------------------------------------------------------------- build
mkdir -p "$OUT/obj"
FLAGS=(-std=c++17 -O1 -g -fno-omit-frame-pointer -Wall -Wextra -Wpedantic
       -fsanitize=address,undefined -fno-sanitize-recover=undefined -I"$ROOT" -I"$ROOT/host")
SOURCES=("$ROOT"/solver/*.cpp "$ROOT"/gateway/*.cpp "$ROOT"/host/*.cpp "$ROOT/tests/fuzz/gateway_fuzz.cpp"
         "$ROOT/tests/fuzz/text_fuzz.cpp")
rm -f "$OUT"/obj/*.o "$OUT/build.log"
compile_failed=0
pids=()
for src in "${SOURCES[@]}"; do
    obj="$OUT/obj/$(basename "$(dirname "$src")")_$(basename "$src" .cpp).o"
    "$CLANG" "${FLAGS[@]}" -fsanitize=fuzzer-no-link -c "$src" -o "$obj" 2>>"$OUT/build.log" &
    pids+=($!)
    if [ ${#pids[@]} -ge "$JOBS" ]; then wait "${pids[0]}" || compile_failed=1; pids=("${pids[@]:1}"); fi
done
for pid in "${pids[@]}"; do wait "$pid" || compile_failed=1; done
GATEWAY_OBJECTS=$(ls "$OUT"/obj/*.o | grep -v '/fuzz_text_fuzz\.o$')
TEXT_OBJECTS=$(ls "$OUT"/obj/solver_*.o "$OUT"/obj/fuzz_text_fuzz.o)
# shellcheck disable=SC2086
if [ $compile_failed -ne 0 ] ||
   ! "$CLANG" -fsanitize=fuzzer,address,undefined $GATEWAY_OBJECTS -o "$OUT/gateway_fuzz" 2>>"$OUT/build.log" ||
   ! "$CLANG" -fsanitize=fuzzer,address,undefined $TEXT_OBJECTS -o "$OUT/text_fuzz" 2>>"$OUT/build.log"; then
    grep -E "error|warning" "$OUT/build.log" | head -30
    echo "fuzz: build FAILED"
    echo "fuzz: 0 passed, 1 failed"
    exit 1
fi
grep -E "warning:" "$OUT/build.log" | sort -u | head -20
echo "built $OUT/gateway_fuzz and $OUT/text_fuzz in $(( $(date +%s) - T0 )) s"

# ------------------------------------------------------- replay and fuzzing
# run_target TARGET CORPUS REGRESSIONS SECONDS WORK ARTIFACTS: replays the
# target's corpus and regressions (folders of tests/fuzz), then fuzzes for
# SECONDS in the work folder WORK, keeping failing inputs in ARTIFACTS.
run_target() {
    TARGET=$1 CORPUS_DIR=$2 REGRESSION_DIR=$3 FUZZ_TIME=$4 WORK=$5 ARTIFACTS=$6
    mkdir -p "$ARTIFACTS"
    # ------------------------------------------------------------------ replay
    T1=$(date +%s)
    mapfile -t CORPUS < <(find "$ROOT/tests/fuzz/$CORPUS_DIR" -type f ! -name '.*' 2>/dev/null | sort)
    mapfile -t REGRESSIONS < <(find "$ROOT/tests/fuzz/$REGRESSION_DIR" -type f ! -name '.*' ! -name '*.md' 2>/dev/null | sort)
    if [ ${#CORPUS[@]} -gt 0 ]; then
        if "$OUT/$TARGET" "${FUZZ_FLAGS[@]}" "${CORPUS[@]}" >"$OUT/$TARGET-replay.log" 2>&1; then
            PASSED=$((PASSED + 1))
            echo "$TARGET corpus: ${#CORPUS[@]} inputs replayed, all ended well"
        else
            ran=$(grep -c '^Executed ' "$OUT/$TARGET-replay.log")
            FAILED=$((FAILED + 1))
            echo "$TARGET corpus: FAILED after $ran of ${#CORPUS[@]} inputs; the failing run:"
            grep -vE '^(Executed|Running:|INFO:)' "$OUT/$TARGET-replay.log" | grep -v 'failed to allocate' | head -40
        fi
    else
        echo "$TARGET corpus: no saved inputs in tests/fuzz/$CORPUS_DIR"
    fi
    for f in "${REGRESSIONS[@]}"; do
        name=$(basename "$f")
        if "$OUT/$TARGET" "${FUZZ_FLAGS[@]}" "$f" >"$OUT/$TARGET-regression-$name.log" 2>&1; then
            PASSED=$((PASSED + 1))
            echo "$TARGET regression $name: ok"
        else
            FAILED=$((FAILED + 1))
            echo "$TARGET regression $name: FAILED"
            grep -E 'gateway fuzz:|text fuzz:|ERROR: |SUMMARY:|^    #[0-9]+ .* in (qpbo|host)' "$OUT/$TARGET-regression-$name.log" | head -12 | sed 's/^/  /'
        fi
    done
    echo "$TARGET replay took $(( $(date +%s) - T1 )) s"

    # ----------------------------------------------------------------- fuzzing
    if [ "$FUZZ_TIME" -gt 0 ]; then
        rm -rf "$WORK"; mkdir -p "$WORK"
        [ ${#CORPUS[@]} -gt 0 ] && cp "${CORPUS[@]}" "$WORK/"
        before=$(ls "$WORK" | wc -l)
        rm -f "$ARTIFACTS"/*
        "$OUT/$TARGET" "${FUZZ_FLAGS[@]}" -max_total_time="$FUZZ_TIME" -print_final_stats=1 \
            -artifact_prefix="$ARTIFACTS/" "$WORK" >"$OUT/$TARGET-fuzz.log" 2>&1
        rc=$?
        execs=$(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$OUT/$TARGET-fuzz.log" | grep -Eo '[0-9]+$')
        [ -z "$execs" ] && execs=$(grep -Eo '^#[0-9]+' "$OUT/$TARGET-fuzz.log" | tail -1 | tr -d '#')
        after=$(ls "$WORK" | wc -l)
        echo "$TARGET fuzzing: ${FUZZ_TIME} s, ${execs:-?} executions, corpus $before -> $after inputs"
        if [ $rc -eq 0 ] && [ -z "$(ls "$ARTIFACTS")" ]; then
            PASSED=$((PASSED + 1))
            echo "$TARGET fuzzing: no crash, leak, timeout or memory blow-up"
        else
            FAILED=$((FAILED + 1))
            echo "$TARGET fuzzing: FOUND A FAILURE (exit $rc), input kept in: $(ls "$ARTIFACTS"/* 2>/dev/null | tr '\n' ' ')"
            grep -E 'gateway fuzz:|text fuzz:|ERROR: |SUMMARY:|^    #[0-9]+ .* in (qpbo|host)|^  (nlhs|input)' "$OUT/$TARGET-fuzz.log" | head -30 | sed 's/^/  /'
        fi
    fi
}

FUZZ_FLAGS=(-timeout=10 -rss_limit_mb=4096)
PASSED=0
FAILED=0
run_target gateway_fuzz corpus regressions "$SECONDS_TO_FUZZ" "$OUT/work" "$OUT/artifacts"
run_target text_fuzz text_corpus text_regressions "$TEXT_SECONDS" "$OUT/text-work" "$OUT/text-artifacts"

echo "total time $(( $(date +%s) - T0 )) s"
echo "fuzz: $PASSED passed, $FAILED failed"
[ "$FAILED" -eq 0 ]
