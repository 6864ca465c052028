#!/usr/bin/env bash
# Installs what is needed, builds the utility and starts it.
#   scripts/run.sh                 the attached USB serial adapter if there is one, else the
#                                  bundled Base Station and Out Station simulators with
#                                  sample files
#   scripts/run.sh --port DEVICE   that device (COM1..COM9 or a path such as /dev/ttyUSB0)
# Without a display the same operations run through orvel-cli instead of the window.
# Set ORVEL_SKIP_INSTALL=1 to skip the package install.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${ORVEL_RUN_BUILD:-$ROOT/build-run}"

PORT=""
while [ $# -gt 0 ]; do
    case "$1" in
        --port) PORT="${2:?--port needs a device name}"; shift 2 ;;
        --port=*) PORT="${1#--port=}"; shift ;;
        -h|--help) sed -n '2,8p' "$0"; exit 0 ;;
        *) echo "run.sh: unknown argument '$1'" >&2; exit 2 ;;
    esac
done

if [ "${ORVEL_SKIP_INSTALL:-0}" != "1" ]; then
    "$ROOT/scripts/install-deps.sh"
fi
BUILD_TYPE=RelWithDebInfo "$ROOT/scripts/build.sh" "$BUILD" -DORVEL_BUILD_TESTS=OFF >/dev/null
echo "Built in $BUILD"

SIM_PID=""
OUTSIM_PID=""
OUT_PORT=""
WORK=""
cleanup() {
    for pid in $SIM_PID $OUTSIM_PID; do
        kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true
    done
}
trap cleanup EXIT

if [ -z "$PORT" ]; then
    for candidate in /dev/serial/by-id/* /dev/ttyUSB* /dev/ttyACM*; do
        if [ -e "$candidate" ]; then PORT="$candidate"; break; fi
    done
fi

if [ -z "$PORT" ]; then
    # No adapter attached: play the Base Station with the bundled simulator.
    WORK="${ORVEL_RUN_DIR:-$HOME/orvel-demo}"
    mkdir -p "$WORK/basestation-files" "$WORK/basestation-store" "$WORK/pc"
    "$ROOT/scripts/make-demo-files.sh" "$BUILD" "$WORK"
    FIFO="$(mktemp -u)"; mkfifo "$FIFO"
    "$BUILD/sim/orvel-basesim" --serve "$WORK/basestation-files" --store "$WORK/basestation-store" \
        --pace 115200 > "$FIFO" 2> "$WORK/basestation.log" &
    SIM_PID=$!
    read -r word PORT < "$FIFO"
    rm -f "$FIFO"
    [ "$word" = "DEVICE" ] || { echo "run.sh: the simulator did not start" >&2; exit 1; }
    echo "Base Station simulator on $PORT"
    echo "  files it offers:   $WORK/basestation-files"
    echo "  files it receives: $WORK/basestation-store"
    echo "  files to write:    $WORK/pc"
    echo "  its log:           $WORK/basestation.log"

    # And the Out Station, on a line of its own, paced like the real one.
    FIFO="$(mktemp -u)"; mkfifo "$FIFO"
    "$BUILD/sim/orvel-outsim" --pace-baud 57600 --record-delay 2 > "$FIFO" 2> "$WORK/outstation.log" &
    OUTSIM_PID=$!
    read -r word OUT_PORT < "$FIFO"
    rm -f "$FIFO"
    [ "$word" = "DEVICE" ] || { echo "run.sh: the Out Station simulator did not start" >&2; exit 1; }
    echo "Out Station simulator on $OUT_PORT"
    echo "  its log:           $WORK/outstation.log"
fi

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
    cd "${WORK:-$ROOT}"
    if [ -n "$OUT_PORT" ]; then
        echo "Device connected: Base Station works on $PORT, Out Station on $OUT_PORT."
        "$BUILD/app/ui/OrvelUpdater" --port "$PORT" --out-station-port "$OUT_PORT"
    else
        "$BUILD/app/ui/OrvelUpdater" --port "$PORT" --out-station
    fi
else
    echo
    echo "No display found (DISPLAY and WAYLAND_DISPLAY are unset): running the same"
    echo "operations through the command line, orvel-cli, instead of the window."
    CLI="$BUILD/cli/orvel-cli"
    run() { echo; echo "\$ orvel-cli $*"; "$CLI" "$@" || echo "(exit status $?)"; }
    run --port "$PORT" list
    if [ -n "$WORK" ]; then
        run --port "$PORT" --yes import 0 --to "$WORK/pc"
        run --port "$PORT" write-software "$WORK/pc/APP.EXE"
        run --port "$PORT" write-software "$WORK/pc/UPDATE.FTL"
        run validate "$WORK/pc/broken-checksum.zfw"
        run validate "$WORK/pc/sample.zfw"
        run --port "$PORT" write-firmware "$WORK/pc/sample.zfw"
        run --port "$PORT" read-versions
    fi
    if [ -n "$OUT_PORT" ]; then
        run --port "$OUT_PORT" outstation read-versions
        run --port "$OUT_PORT" outstation write-firmware "$WORK/pc/broken-magic.zfw"
        run --port "$OUT_PORT" outstation write-firmware "$WORK/pc/sample.zfw"
    fi
fi
