#!/usr/bin/env bash
# Runs a Windows program under Wine in the prefix that scripts/build-windows.sh made
# (ORVEL_WINEPREFIX), quietly: the test runner's emulator. Programs run without a display,
# unless ORVEL_WINE_DISPLAY names one (a virtual X server, for the window's tests).
set -euo pipefail
: "${ORVEL_WINEPREFIX:?ORVEL_WINEPREFIX names the Wine prefix (scripts/build-windows.sh makes it)}"
export WINEPREFIX="$ORVEL_WINEPREFIX"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
unset DISPLAY WAYLAND_DISPLAY
if [ -n "${ORVEL_WINE_DISPLAY:-}" ]; then
    export DISPLAY="$ORVEL_WINE_DISPLAY"
fi
exec wine "$@"
