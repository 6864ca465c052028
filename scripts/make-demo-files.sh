#!/usr/bin/env bash
# Fills a demonstration folder: files the simulated Base Station offers for import, and
# software files, a transfer list and firmware images on the PC side to write to it.
# Usage: scripts/make-demo-files.sh BUILD_DIR WORK_DIR
set -euo pipefail
BUILD="$1"
WORK="$2"
offer="$WORK/basestation-files"
pc="$WORK/pc"
mkdir -p "$offer" "$pc"
printf 'Survey log, station 12\n2026-11-02 08:14 start\n2026-11-02 17:40 end\n' > "$offer/SURVEY12.LOG"
printf 'gain=14\nthreshold=0.25\nchannels=4\n' > "$offer/CONFIG.DAT"
head -c 20000 /dev/urandom > "$offer/TRACE0001.BIN"
head -c 6000 /dev/urandom > "$pc/APP.EXE"
head -c 1500 /dev/urandom > "$pc/TABLES.FD"
printf '%s\n' "$pc/APP.EXE" "$pc/TABLES.FD" > "$pc/UPDATE.FTL"
"$BUILD/sim/orvel-make-samples" "$pc" >/dev/null
