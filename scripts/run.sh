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

SIM_PIDS=""
OUT_PORT=""
WORK=""
cleanup() {
    for pid in $SIM_PIDS; do
        kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true
    done
}

# Starts a simulator program (its log goes to the first argument) and waits for the line it
# serves, which it names in its first output line; sets SIM_DEVICE.
start_sim() {
    local log="$1" fifo word
    shift
    fifo="$(mktemp -u)"; mkfifo "$fifo"
    "$@" > "$fifo" 2> "$log" &
    SIM_PIDS="$SIM_PIDS $!"
    read -r word SIM_DEVICE < "$fifo"
    rm -f "$fifo"
    [ "$word" = "DEVICE" ] || { echo "run.sh: $(basename "$1") did not start" >&2; exit 1; }
}
trap cleanup EXIT

if [ -z "$PORT" ]; then
    for candidate in /dev/serial/by-id/* /dev/ttyUSB* /dev/ttyACM*; do
        if [ -e "$candidate" ]; then PORT="$candidate"; break; fi
    done
fi

if [ -z "$PORT" ]; then
    # No adapter attached: play the Base Station and the Out Station with the bundled
    # simulators.
    WORK="${ORVEL_RUN_DIR:-$HOME/orvel-demo}"
    mkdir -p "$WORK/basestation-files" "$WORK/basestation-store" "$WORK/pc"
    "$ROOT/scripts/make-demo-files.sh" "$BUILD" "$WORK/basestation-files" "$WORK/pc"
    start_sim "$WORK/basestation.log" "$BUILD/sim/orvel-basesim" \
        --serve "$WORK/basestation-files" --store "$WORK/basestation-store" --pace 115200
    PORT="$SIM_DEVICE"
    echo "Base Station simulator on $PORT"
    echo "  files it offers:   $WORK/basestation-files"
    echo "  files it receives: $WORK/basestation-store"
    echo "  files to write:    $WORK/pc"
    echo "  its log:           $WORK/basestation.log"

    # And the Out Station, on a line of its own, paced like the real one.
    start_sim "$WORK/outstation.log" "$BUILD/sim/orvel-outsim" --pace-baud 57600 --record-delay 2
    OUT_PORT="$SIM_DEVICE"
    echo "Out Station simulator on $OUT_PORT"
    echo "  its log:           $WORK/outstation.log"
fi

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
    cd "${WORK:-$ROOT}"
    if [ -n "$OUT_PORT" ]; then
        echo "Device connected: Base Station works on $PORT, Out Station on $OUT_PORT."
        "$BUILD/app/ui_qt/OrvelUpdater" --port "$PORT" --out-station-port "$OUT_PORT"
    else
        "$BUILD/app/ui_qt/OrvelUpdater" --port "$PORT"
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
        run --port "$OUT_PORT" outstation write-firmware "$WORK/pc/outstation-dsp.zfw"
    fi
fi
