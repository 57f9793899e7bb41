#!/usr/bin/env bash
# A long fuzzing campaign of a fuzz target, run by hand (not in CI): builds
# and replays through tests/fuzz/run.sh, then fuzzes with parallel libFuzzer
# jobs from a copy of the target's corpus, each job until it has executed its
# share of the runs. Timeouts are 5 s per input.
#
#   tests/fuzz/campaign.sh [TOTAL_RUNS] [JOBS] [TARGET]
#       default 10000000 runs, 4 jobs; TARGET gateway (the default) or text
#
# Everything it writes stays in build/fuzz/campaign (build/fuzz/campaign-text
# for the text reader's target): work/ (the grown corpus), artifacts/
# (crashes, leaks, timeouts, memory blow-ups) and one log per job. It ends
# with the executions in all and what was found; keep a finding by copying
# it into the target's regressions folder (tests/fuzz/regressions,
# tests/fuzz/text_regressions) with a line in its README. On 15 cores shared with other work, 5 jobs ran at about 1000 to
# 1700 inputs per second each (9.4 * 10^6 runs in 36 minutes).
set -uo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
TOTAL=${1:-10000000}
JOBS=${2:-4}
TARGET=${3:-gateway}
case "$TARGET" in
    gateway) OUT=$ROOT/build/fuzz/campaign CORPUS=corpus ;;
    text) OUT=$ROOT/build/fuzz/campaign-text CORPUS=text_corpus ;;
    *) echo "campaign: no fuzz target $TARGET (gateway or text)"; exit 2 ;;
esac

QPBO_FUZZ_JOBS=${QPBO_FUZZ_JOBS:-6} tests/fuzz/run.sh 0 0 || { echo "campaign: the build or the replay failed"; exit 1; }

rm -rf "$OUT"; mkdir -p "$OUT/work" "$OUT/artifacts"
cp "$ROOT/tests/fuzz/$CORPUS"/* "$OUT/work/" 2>/dev/null
T0=$(date +%s)
(cd "$OUT" && "$ROOT/build/fuzz/${TARGET}_fuzz" -timeout=5 -rss_limit_mb=4096 -print_final_stats=1 \
    -jobs="$JOBS" -workers="$JOBS" -runs=$((TOTAL / JOBS)) -artifact_prefix="$OUT/artifacts/" \
    "$OUT/work" >"$OUT/campaign.log" 2>&1)
execs=0
for log in "$OUT"/fuzz-*.log; do
    n=$(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -Eo '[0-9]+$' | tail -1)
    execs=$((execs + ${n:-0}))
done
found=$(ls "$OUT/artifacts" | wc -l)
echo "campaign: $JOBS jobs, $execs executions in $(( $(date +%s) - T0 )) s, corpus $(ls "$OUT/work" | wc -l) inputs"
if [ "$found" -eq 0 ]; then
    echo "campaign: no crash, leak, timeout or memory blow-up"
else
    echo "campaign: $found findings in $OUT/artifacts:"
    ls "$OUT/artifacts" | sed 's/^/  /'
    grep -hE 'ERROR: |SUMMARY:|gateway fuzz:|text fuzz:' "$OUT"/fuzz-*.log | sort | uniq -c | head -20
fi
[ "$found" -eq 0 ]
