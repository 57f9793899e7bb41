#!/usr/bin/env bash
# Runs a cross-built Windows executable under wine without a display and
# passes its exit status through. A private prefix is made on first use
# (QPBO_WINEPREFIX, else a directory under /tmp), serialised so that parallel
# ctest jobs wait for the one start-up of a few seconds instead of racing.
set -u
: "${WINEDEBUG:=-all}"
export WINEDEBUG
if [ -z "${WINEPREFIX:-}" ]; then
    WINEPREFIX=${QPBO_WINEPREFIX:-/tmp/qpbo-wine-$(id -u)}
fi
export WINEPREFIX
mkdir -p "$WINEPREFIX"
# Let wine create the prefix once, serialised, before parallel test runs.
if [ ! -f "$WINEPREFIX/.qpbo-ready" ]; then
    (
        flock 9
        if [ ! -f "$WINEPREFIX/.qpbo-ready" ]; then
            wine wineboot --init >/dev/null 2>&1
            wineserver -w
            touch "$WINEPREFIX/.qpbo-ready"
        fi
    ) 9>"$WINEPREFIX.lock"
fi
exec wine "$@"
