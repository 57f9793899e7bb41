#!/usr/bin/env bash
# The demo in GNU Octave: builds the module into matlab/ with build_qpbo
# (when it is missing or older than its sources), then runs demo_qpbo,
# which prints counts and times and writes build/demo/qpbo_demo.png.
#
#   matlab/run_demo.sh [SIZE]     SIZE: side of the pictures (256)
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
SIZE=${1:-256}
OUT=$ROOT/build/demo
OCTAVE=(octave-cli -q --no-history --no-window-system --no-init-file)

for tool in octave-cli mkoctfile; do
    if ! command -v $tool >/dev/null; then
        echo "$tool not found: install the Debian packages octave and octave-dev"
        exit 1
    fi
done

module=$ROOT/matlab/qpbo.mex
if [ ! -f "$module" ] || [ -n "$(find "$ROOT/gateway" "$ROOT/solver" "$ROOT/frontend" -newer "$module" -print -quit 2>/dev/null)" ]; then
    "${OCTAVE[@]}" --eval "addpath('$ROOT/matlab'); build_qpbo();" </dev/null || {
        echo "the module did not build"
        exit 1
    }
fi
mkdir -p "$OUT"
exec "${OCTAVE[@]}" --eval "addpath('$ROOT/matlab'); demo_qpbo('size', $SIZE, 'outdir', '$OUT');" </dev/null
