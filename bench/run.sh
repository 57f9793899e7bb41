#!/bin/sh
# Builds the benchmark in Release and prints the table. Arguments go to
# qpbo_bench (for instance --quick, --runs N, --seed S, --only grid4,nonsub,
# --build-worst).
#
# The first run also writes the energies from real data (the motorcycle
# rows) into the build directory with bench/stereo_energies.py; that needs
# Debian's python3-skimage, installed here when running as root.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QPBO_BENCH_BUILD:-$root/build-bench}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQPBO_BUILD_BENCH=ON \
      -DQPBO_BUILD_TESTS=OFF -DQPBO_BUILD_TOOLS=ON >/dev/null
cmake --build "$build" --target qpbo_bench qpbo-solve -j6 >/dev/null

data=$build/bench/data
if [ ! -f "$data/motorcycle.log" ]; then
    if ! /usr/bin/python3 -c "import skimage.data" 2>/dev/null; then
        if [ "$(id -u)" = 0 ]; then
            echo "[bench] installing python3-skimage for the energies from real data" >&2
            while pgrep -x apt-get >/dev/null || pgrep -x dpkg >/dev/null; do sleep 5; done
            DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends python3-skimage >/dev/null
        else
            echo "[bench] python3-skimage is missing and this is not root: no motorcycle rows" \
                 "(apt-get install python3-skimage as root, then run again)" >&2
        fi
    fi
    if /usr/bin/python3 -c "import skimage.data" 2>/dev/null; then
        echo "[bench] writing the alpha-expansion energies to $data (once, about a minute)" >&2
        /usr/bin/python3 "$root/bench/stereo_energies.py" "$build/tools/qpbo-solve" "$data"
    fi
fi
exec "$build/bench/qpbo_bench" "$@"
