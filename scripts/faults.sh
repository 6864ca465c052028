#!/usr/bin/env bash
# The fault campaign over both roads: at each phase of every operation the simulator cuts the
# line, falls silent or sends garbage, or holds still while orvel-cli gets SIGINT, SIGTERM or
# SIGHUP. Prints one row per case (message, exit status, PC files intact, port released,
# processes left behind, line usable afterwards, verdict) and exits 1 if any case failed.
# Usage: scripts/faults.sh [BUILD_DIR] [fault_matrix options: --quick, --only TEXT]
# BUILD_DIR defaults to the test command's plain build (build-test/plain); what is missing
# there is built.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${ORVEL_BUILD_ROOT:-$ROOT/build-test}/plain"
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then
    BUILD="$1"
    shift
fi
LOG="$(mktemp)"
trap 'rm -f "$LOG"' EXIT
if [ ! -f "$BUILD/build.ninja" ]; then
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" > "$LOG" 2>&1 || { cat "$LOG"; exit 1; }
fi
cmake --build "$BUILD" --target fault_matrix orvel-cli orvel-basesim orvel-outsim > "$LOG" 2>&1 ||
    { tail -40 "$LOG"; exit 1; }
"$BUILD/tests/faults/fault_matrix" "$@"
