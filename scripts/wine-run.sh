#!/usr/bin/env bash
# Runs a Windows program under Wine in the prefix that scripts/build-windows.sh made
# (ORVEL_WINEPREFIX), quietly and without a display: the test runner's emulator.
set -euo pipefail
: "${ORVEL_WINEPREFIX:?ORVEL_WINEPREFIX names the Wine prefix (scripts/build-windows.sh makes it)}"
export WINEPREFIX="$ORVEL_WINEPREFIX"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
unset DISPLAY WAYLAND_DISPLAY
exec wine "$@"
