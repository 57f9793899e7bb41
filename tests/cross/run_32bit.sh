#!/usr/bin/env bash
# The 32-bit targets: builds the C++ test suite with g++ -m32 and runs it, then
# cross-compiles the solver, the gateway, the substitute host and the test
# suite for 32-bit x86 Windows with MinGW-w64 and runs the tests under wine.
#
#   tests/cross/run_32bit.sh [--no-wine] [--no-install]
#
#   --no-wine     cross-compile only, do not run the Windows tests
#   --no-install  never call apt-get, even as root
#   QPBO_CROSS_JOBS=N   parallel build and test jobs (default: nproc)
#
# Run as root on Debian, it installs what is missing (g++-multilib,
# g++-mingw-w64-i686, and wine with wine32 after adding the i386
# architecture); otherwise each stage whose tools are missing is skipped with
# the packages it needs. Ends with a line "32bit: N passed, N failed" counting
# the tests of both builds (a build that fails counts as one failure).
set -uo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
JOBS=${QPBO_CROSS_JOBS:-$(nproc 2>/dev/null || echo 2)}
RUN_WINE=1
INSTALL=1
for arg in "$@"; do
    case $arg in
        --no-wine) RUN_WINE=0 ;;
        --no-install) INSTALL=0 ;;
        *) echo "unknown argument: $arg"; exit 2 ;;
    esac
done
[ "$(id -u)" -ne 0 ] && INSTALL=0

PASSED=0
FAILED=0
SKIPPED=""
T_START=$(date +%s)

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f s", b - a }'; }

missing() {
    local out="" p
    for p in "$@"; do dpkg -s "$p" >/dev/null 2>&1 || out="$out $p"; done
    echo "$out"
}

APT_UPDATED=0
apt_install() {  # apt_install PKG...: installs as root, returns 1 when it cannot
    [ $INSTALL -eq 1 ] || return 1
    local t=$(now)
    if [ $APT_UPDATED -eq 0 ]; then
        apt-get update -q >/dev/null 2>&1 || return 1
        APT_UPDATED=1
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$@" >/dev/null 2>&1 || return 1
    echo "installed$(printf ' %s' "$@") in $(elapsed "$t")"
}

ensure() {  # ensure PKG...: true when all are installed (installing if allowed)
    local need
    need=$(missing "$@")
    [ -z "$need" ] && return 0
    apt_install $need && [ -z "$(missing "$@")" ]
}

# Adds the counts of a ctest run (its output in $1) to the totals.
count_ctest() {
    local line total failed
    line=$(grep -E "tests passed, [0-9]+ tests? failed out of [0-9]+" "$1" | tail -1)
    if [ -z "$line" ]; then FAILED=$((FAILED + 1)); return; fi
    failed=$(echo "$line" | sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/')
    total=$(echo "$line" | sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/')
    PASSED=$((PASSED + total - failed))
    FAILED=$((FAILED + failed))
}

configure_and_build() {  # configure_and_build DIR CMAKE_ARGS...
    local dir=$1; shift
    local t=$(now)
    mkdir -p "$dir"
    if ! cmake -S "$ROOT" -B "$dir" "$@" >"$dir/configure.log" 2>&1; then
        tail -40 "$dir/configure.log"; return 1
    fi
    if ! cmake --build "$dir" -j "$JOBS" >"$dir/build.log" 2>&1; then
        grep -E "error|Error" "$dir/build.log" | head -40; return 1
    fi
    grep -E "warning:" "$dir/build.log" | sort -u | head -20
    echo "configured and built in $(elapsed "$t")"
}

run_ctest() {  # run_ctest DIR: runs the tests, adds the counts
    local dir=$1 t=$(now) log="$1/ctest.log"
    ctest --test-dir "$dir" -j "$JOBS" -V --timeout 600 >"$log" 2>&1
    grep -E "^[0-9]+: \[  FAILED  \]|tests passed|Failed|Timeout|Not Run" "$log" | tail -25
    count_ctest "$log"
    # Each executable's own count of GoogleTest cases (one ctest test per
    # executable in the cross build).
    echo "GoogleTest cases passed: $(grep -Eo '^[0-9]+: \[  PASSED  \] [0-9]+ test' "$log" | awk '{ s += $5 } END { print s + 0 }')"
    echo "tests ran in $(elapsed "$t")"
}

# ------------------------------------------------------------------ g++ -m32
echo "--- -m32 build (g++ -m32, GoogleTest built from source)"
if ensure g++-multilib; then
    if configure_and_build "$ROOT/build/m32" -DCMAKE_BUILD_TYPE=Release -DQPBO_M32=ON; then
        run_ctest "$ROOT/build/m32"
    else
        echo "-m32 build FAILED"; FAILED=$((FAILED + 1))
    fi
else
    echo "-m32: skipped (needs g++-multilib: apt-get install g++-multilib)"
    SKIPPED="$SKIPPED -m32"
fi

# ------------------------------------------------- MinGW-w64 i686 and wine
echo "--- 32-bit Windows cross build (MinGW-w64 i686)"
if ensure g++-mingw-w64-i686; then
    have_wine=0
    if [ $RUN_WINE -eq 1 ]; then
        if command -v wine >/dev/null && dpkg -s wine32:i386 >/dev/null 2>&1; then
            have_wine=1
        elif [ $INSTALL -eq 1 ]; then
            t=$(now)
            if ! dpkg --print-foreign-architectures | grep -qx i386; then
                dpkg --add-architecture i386 && APT_UPDATED=0
            fi
            if apt_install wine wine32:i386 && command -v wine >/dev/null; then
                have_wine=1
                echo "wine ready in $(elapsed "$t")"
            fi
        fi
        [ $have_wine -eq 0 ] && echo "wine: not available (as root: dpkg --add-architecture i386 && apt-get update && apt-get install wine wine32:i386); the Windows tests are built but not run"
    fi
    if configure_and_build "$ROOT/build/mingw32" -DCMAKE_BUILD_TYPE=Release \
            -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-i686.cmake" -DQPBO_BUILD_TOOLS=OFF; then
        echo "built: $(cd "$ROOT/build/mingw32" && find . -name '*.exe' -path '*tests*' | wc -l) Windows test executables"
        if [ $have_wine -eq 1 ]; then
            # A wine prefix of the build's own: the first run includes its creation.
            export QPBO_WINEPREFIX="$ROOT/build/mingw32/wineprefix"
            run_ctest "$ROOT/build/mingw32"
        else
            SKIPPED="$SKIPPED wine-run"
        fi
    else
        echo "MinGW build FAILED"; FAILED=$((FAILED + 1))
    fi
else
    echo "MinGW: skipped (needs g++-mingw-w64-i686: apt-get install g++-mingw-w64-i686)"
    SKIPPED="$SKIPPED mingw"
fi

echo
[ -n "$SKIPPED" ] && echo "skipped:$SKIPPED"
echo "total time $(( $(date +%s) - T_START )) s"
echo "32bit: $PASSED passed, $FAILED failed"
[ "$FAILED" -eq 0 ]
