#!/usr/bin/env bash
# The Python package's tests: installs the package from this tree the way
# users do (pip, --no-build-isolation, Debian's setuptools and pybind11) into
# build/python-install, then runs pytest with the Debian interpreter against
# that installation. The last line is "python: N passed, N failed".
#
#   python/tests/run.sh [pytest arguments]
#   python/tests/run.sh --asan [pytest arguments]
#       the extension built by CMake with AddressSanitizer and
#       UndefinedBehaviorSanitizer instead, their runtimes preloaded into
#       the interpreter; the tests that start other programs (Octave, the
#       examples, Dask's worker processes) are left out
#
# The comparison with the MATLAB module uses the module in build/octave when
# tests/octave/run.sh has built it there, else builds one in a temporary
# folder (and skips when octave-cli or mkoctfile is missing).
set -uo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
ASAN=0
[ "${1:-}" = "--asan" ] && { ASAN=1; shift; }
LOG=$ROOT/build/logs/python-pytest.log
mkdir -p "$ROOT/build/logs"

verdict() { echo "python: $1 passed, $2 failed"; }

PYTEST=(-p no:cacheprovider -rs -q "$ROOT/python/tests")
ENVIRONMENT=()
if [ $ASAN -eq 1 ]; then
    BUILD=$ROOT/build/python-asan
    LOG=$ROOT/build/logs/python-asan-pytest.log
    echo "building the extension with the sanitizers into $BUILD"
    if ! { cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQPBO_SANITIZE=ON -DQPBO_BUILD_PYTHON=ON \
               -DQPBO_BUILD_TESTS=OFF -DQPBO_BUILD_TOOLS=OFF && cmake --build "$BUILD" -j6; } \
            >"$ROOT/build/logs/python-asan-build.log" 2>&1; then
        tail -40 "$ROOT/build/logs/python-asan-build.log"
        verdict 0 1
        exit 1
    fi
    TARGET=$BUILD/python
    ENVIRONMENT=(env "LD_PRELOAD=$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)"
                 "ASAN_OPTIONS=detect_leaks=0:halt_on_error=1")
    PYTEST+=(-k "not octave and not example and not cluster")
else
    TARGET=$ROOT/build/python-install
    rm -rf "$TARGET"
    echo "installing with /usr/bin/python3 -m pip install --no-build-isolation into $TARGET"
    if ! /usr/bin/python3 -m pip install --no-build-isolation --no-deps --no-index --target "$TARGET" \
            --disable-pip-version-check "$ROOT" >"$ROOT/build/logs/python-pip.log" 2>&1 || ! [ -d "$TARGET/qpbo" ]; then
        cat "$ROOT/build/logs/python-pip.log"
        echo "the package did not install"
        verdict 0 1
        exit 1
    fi
    [ -z "${QPBO_OCTAVE_MODULE:-}" ] && [ -f "$ROOT/build/octave/qpbo.mex" ] && export QPBO_OCTAVE_MODULE=$ROOT/build/octave
fi

cd "$ROOT/build" || exit 1
"${ENVIRONMENT[@]}" env PYTHONPATH="$TARGET" /usr/bin/python3 -m pytest "${PYTEST[@]}" "$@" 2>&1 | tee "$LOG"
rc=${PIPESTATUS[0]}

# pytest's closing line, e.g. "3 failed, 80 passed, 2 skipped, 1 error in 9.1s".
summary=$(grep -E "^=*.* in [0-9.]+s" "$LOG" | tail -1)
count() { echo "$summary" | grep -oE "[0-9]+ $1" | grep -oE "[0-9]+" || echo 0; }
passed=$(count passed)
failed=$(( $(count failed) + $(count error) ))
if [ -z "$summary" ] || { [ "$rc" -ne 0 ] && [ "$failed" -eq 0 ]; }; then failed=$((failed + 1)); fi
verdict "$passed" "$failed"
[ "$failed" -eq 0 ]
