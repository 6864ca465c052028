#!/usr/bin/env bash
# Fills demonstration folders: files the simulated Base Station offers for import, and
# software files, a transfer list and firmware images on the PC side: sample.zfw for the
# Base Station, outstation-dsp.zfw for the Out Station, and three broken ones.
# Usage: scripts/make-demo-files.sh BUILD_DIR OFFER_DIR PC_DIR
set -euo pipefail
BUILD="$1"
offer="$2"
pc="$3"
mkdir -p "$offer" "$pc"
printf 'Survey log, station 12\n2026-11-02 08:14 start\n2026-11-02 17:40 end\n' > "$offer/SURVEY12.LOG"
printf 'gain=14\nthreshold=0.25\nchannels=4\n' > "$offer/CONFIG.DAT"
head -c 12000 /dev/urandom > "$offer/TRACE0001.BIN"
head -c 30000 /dev/urandom > "$pc/APP.EXE"
head -c 3000 /dev/urandom > "$pc/TABLES.FD"
printf '%s\n' "$pc/APP.EXE" "$pc/TABLES.FD" > "$pc/UPDATE.FTL"
"$BUILD/sim/orvel-make-samples" "$pc" >/dev/null
# A build from before the Out Station image would leave the demonstration without it.
[ -f "$pc/outstation-dsp.zfw" ] || {
    echo "make-demo-files: no Out Station image from $BUILD/sim/orvel-make-samples; rebuild it" >&2
    exit 1
}
