#!/usr/bin/env bash
# Starts the Base Station simulator on a new pseudo-terminal with the sample files: it
# offers sim/samples/serve for listing and import, and stores what it receives in
# $ORVEL_SIM_STORE (default /tmp/orvel-basesim-store). The line is paced to 115200 baud.
#
#   sim/samples/run-basesim.sh [--background] [BUILD_DIR] [orvel-basesim options...]
#
# In the foreground it prints "DEVICE <path>" and serves until Ctrl-C. With --background
# it returns once the simulator is ready and prints two lines, "DEVICE <path>" and
# "PID <pid>" (stop it with: kill <pid>); its log goes to $ORVEL_SIM_STORE.log.
# BUILD_DIR defaults to ./build; any further options go to orvel-basesim (see --help),
# e.g. --firmware-statuses 25,25,23 or --silent-after-blocks 3.
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"

background=0
if [ "${1:-}" = "--background" ]; then
    background=1
    shift
fi
BUILD="$ROOT/build"
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then
    BUILD="$1"
    shift
fi
BIN="$BUILD/sim/orvel-basesim"
if [ ! -x "$BIN" ]; then
    echo "run-basesim: $BIN not found; build the target orvel-basesim first" >&2
    exit 1
fi
STORE="${ORVEL_SIM_STORE:-${TMPDIR:-/tmp}/orvel-basesim-store}"
mkdir -p "$STORE"
args=(--serve "$HERE/serve" --store "$STORE" --pace 115200 "$@")

if [ "$background" -eq 0 ]; then
    exec "$BIN" "${args[@]}"
fi

out="$(mktemp)"
trap 'rm -f "$out"' EXIT
"$BIN" "${args[@]}" >"$out" 2>"$STORE.log" &
pid=$!
for _ in $(seq 50); do
    if grep -q '^DEVICE ' "$out"; then
        head -n 1 "$out"
        echo "PID $pid"
        exit 0
    fi
    if ! kill -0 "$pid" 2>/dev/null; then
        break
    fi
    sleep 0.1
done
echo "run-basesim: the simulator did not start; see $STORE.log" >&2
kill "$pid" 2>/dev/null || true
exit 1
