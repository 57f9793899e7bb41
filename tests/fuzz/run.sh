#!/usr/bin/env bash
# The gateway fuzz target (tests/fuzz/gateway_fuzz.cpp) with libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer (Debian's clang):
#   1. builds it in build/fuzz;
#   2. replays the saved corpus (tests/fuzz/corpus) and every regression input
#      (tests/fuzz/regressions), each regression in a process of its own;
#   3. fuzzes for a fixed time, starting from a copy of the corpus (the
#      repository is never written; new inputs and crashes stay in build/fuzz).
#
#   tests/fuzz/run.sh [SECONDS]      fuzzing time, default 60, at most 120; the
#                                    first ~11 s of it go to running the corpus
#   QPBO_FUZZ_JOBS=N                 compile jobs (default: nproc)
#
# To keep what a run found: merge build/fuzz/work into the corpus with
#   build/fuzz/gateway_fuzz -merge=1 tests/fuzz/corpus build/fuzz/work
# and copy a crash from build/fuzz/artifacts into tests/fuzz/regressions.
# Ends with a line "fuzz: N passed, N failed", counting the corpus replay as
# one, each regression input as one, and the fuzzing run as one.
# A long campaign (10^7 runs in parallel jobs, by hand, not in CI):
# tests/fuzz/campaign.sh.
set -uo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
SECONDS_TO_FUZZ=${1:-60}
[ "$SECONDS_TO_FUZZ" -gt 120 ] && SECONDS_TO_FUZZ=120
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
mkdir -p "$OUT/obj" "$OUT/artifacts"
FLAGS=(-std=c++17 -O1 -g -fno-omit-frame-pointer -Wall -Wextra -Wpedantic
       -fsanitize=address,undefined -fno-sanitize-recover=undefined -I"$ROOT" -I"$ROOT/host")
SOURCES=("$ROOT"/solver/*.cpp "$ROOT"/gateway/*.cpp "$ROOT"/host/*.cpp "$ROOT/tests/fuzz/gateway_fuzz.cpp")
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
if [ $compile_failed -ne 0 ] ||
   ! "$CLANG" -fsanitize=fuzzer,address,undefined "$OUT"/obj/*.o -o "$OUT/gateway_fuzz" 2>>"$OUT/build.log"; then
    grep -E "error|warning" "$OUT/build.log" | head -30
    echo "fuzz: build FAILED"
    echo "fuzz: 0 passed, 1 failed"
    exit 1
fi
grep -E "warning:" "$OUT/build.log" | sort -u | head -20
echo "built $OUT/gateway_fuzz in $(( $(date +%s) - T0 )) s"

FUZZ_FLAGS=(-timeout=10 -rss_limit_mb=4096)
PASSED=0
FAILED=0

# ------------------------------------------------------------------ replay
T1=$(date +%s)
mapfile -t CORPUS < <(find "$ROOT/tests/fuzz/corpus" -type f ! -name '.*' 2>/dev/null | sort)
mapfile -t REGRESSIONS < <(find "$ROOT/tests/fuzz/regressions" -type f ! -name '.*' ! -name '*.md' 2>/dev/null | sort)
if [ ${#CORPUS[@]} -gt 0 ]; then
    if "$OUT/gateway_fuzz" "${FUZZ_FLAGS[@]}" "${CORPUS[@]}" >"$OUT/replay.log" 2>&1; then
        PASSED=$((PASSED + 1))
        echo "corpus: ${#CORPUS[@]} inputs replayed, all ended well"
    else
        ran=$(grep -c '^Executed ' "$OUT/replay.log")
        FAILED=$((FAILED + 1))
        echo "corpus: FAILED after $ran of ${#CORPUS[@]} inputs; the failing run:"
        grep -vE '^(Executed|Running:|INFO:)' "$OUT/replay.log" | grep -v 'failed to allocate' | head -40
    fi
else
    echo "corpus: no saved inputs in tests/fuzz/corpus"
fi
for f in "${REGRESSIONS[@]}"; do
    name=$(basename "$f")
    if "$OUT/gateway_fuzz" "${FUZZ_FLAGS[@]}" "$f" >"$OUT/regression-$name.log" 2>&1; then
        PASSED=$((PASSED + 1))
        echo "regression $name: ok"
    else
        FAILED=$((FAILED + 1))
        echo "regression $name: FAILED"
        grep -E 'gateway fuzz:|ERROR: |SUMMARY:|^    #[0-9]+ .* in (qpbo|host)' "$OUT/regression-$name.log" | head -12 | sed 's/^/  /'
    fi
done
echo "replay took $(( $(date +%s) - T1 )) s"

# ----------------------------------------------------------------- fuzzing
if [ "$SECONDS_TO_FUZZ" -gt 0 ]; then
    rm -rf "$OUT/work"; mkdir -p "$OUT/work"
    [ ${#CORPUS[@]} -gt 0 ] && cp "${CORPUS[@]}" "$OUT/work/"
    before=$(ls "$OUT/work" | wc -l)
    rm -f "$OUT"/artifacts/*
    "$OUT/gateway_fuzz" "${FUZZ_FLAGS[@]}" -max_total_time="$SECONDS_TO_FUZZ" -print_final_stats=1 \
        -artifact_prefix="$OUT/artifacts/" "$OUT/work" >"$OUT/fuzz.log" 2>&1
    rc=$?
    execs=$(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$OUT/fuzz.log" | grep -Eo '[0-9]+$')
    [ -z "$execs" ] && execs=$(grep -Eo '^#[0-9]+' "$OUT/fuzz.log" | tail -1 | tr -d '#')
    after=$(ls "$OUT/work" | wc -l)
    echo "fuzzing: ${SECONDS_TO_FUZZ} s, ${execs:-?} executions, corpus $before -> $after inputs"
    if [ $rc -eq 0 ] && [ -z "$(ls "$OUT/artifacts")" ]; then
        PASSED=$((PASSED + 1))
        echo "fuzzing: no crash, leak, timeout or memory blow-up"
    else
        FAILED=$((FAILED + 1))
        echo "fuzzing: FOUND A FAILURE (exit $rc), input kept in: $(ls "$OUT"/artifacts/* 2>/dev/null | tr '\n' ' ')"
        grep -E 'gateway fuzz:|ERROR: |SUMMARY:|^    #[0-9]+ .* in (qpbo|host)|^  (nlhs|input)' "$OUT/fuzz.log" | head -30 | sed 's/^/  /'
    fi
fi

echo "total time $(( $(date +%s) - T0 )) s"
echo "fuzz: $PASSED passed, $FAILED failed"
[ "$FAILED" -eq 0 ]
