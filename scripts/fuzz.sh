#!/usr/bin/env bash
# Runs every libFuzzer target for MINUTES each, in turn, starting from its seed corpus in
# fuzz/corpus/<target> with the protocol dictionary, then merges what found new coverage back
# into that corpus (-merge=1 adds only inputs that reach new edges, so it stays small) and
# prints executions and coverage per target. A finding stops nothing: it is reported, its
# input kept under the build folder, and the script ends with status 1.
# Usage: scripts/fuzz.sh MINUTES [BUILD_DIR]   (default build folder: build-fuzz; the test
# command's build-test/fuzz is built with the same settings and serves as well)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
MINUTES="${1:?usage: scripts/fuzz.sh MINUTES [BUILD_DIR]}"
BUILD="${2:-$ROOT/build-fuzz}"
SECONDS_EACH=$(awk -v m="$MINUTES" 'BEGIN { printf "%d", m * 60 }')
DICT="$ROOT/fuzz/protocol.dict"

CC=clang CXX=clang++ BUILD_TYPE=Debug "$ROOT/scripts/build.sh" "$BUILD" \
    -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" -DCMAKE_C_FLAGS_DEBUG="-O0 -g1" \
    -DORVEL_FUZZ=ON -DORVEL_BUILD_UI=OFF -DORVEL_BUILD_TESTS=OFF \
    -DORVEL_SANITIZE="address;undefined" > "$BUILD.log" 2>&1 ||
    { tail -40 "$BUILD.log"; exit 1; }

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
RUN="$BUILD/fuzz-run"
mkdir -p "$RUN"
rows=()
failed=0
for f in $(find "$BUILD/fuzz" -type f -name '*_fuzz' -perm -u+x | sort); do
    name=$(basename "$f")
    seeds="$ROOT/fuzz/corpus/$name"
    mkdir -p "$seeds"
    fresh="$RUN/$name.new"
    rm -rf "$fresh"
    mkdir -p "$fresh"
    before=$(find "$seeds" -type f | wc -l)
    log="$RUN/$name.log"
    echo "fuzz $name: ${SECONDS_EACH}s from $before seeds" >&2
    # New inputs go to the first folder only; the seeds are read.
    if "$f" -max_total_time="$SECONDS_EACH" -dict="$DICT" -print_final_stats=1 \
        -artifact_prefix="$RUN/$name-" "$fresh" "$seeds" > "$log" 2>&1; then
        result=ok
    else
        result=FINDING
        failed=1
    fi
    execs=$(awk '/stat::number_of_executed_units:/ { print $2 }' "$log" | tail -1)
    cov=$(grep -Eo 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -1 | awk '{ print $2 " " $4 }')
    # Only new inputs that reach an edge the kept corpus does not are added to it (edges
    # only, not hit counts, which would keep hundreds of inputs); the kept ones stay as they
    # are, so a run adds a few files and renames none.
    "$f" -merge=1 -use_counters=0 "$seeds" "$fresh" > "$RUN/$name.merge.log" 2>&1 || true
    after=$(find "$seeds" -type f | wc -l)
    rows+=("$(printf '%-22s %12s %8s %8s %7s %7s  %s' "$name" "${execs:-?}" \
        "${cov% *}" "${cov#* }" "$before" "$after" "$result")")
    if [ "$result" != ok ]; then
        tail -30 "$log" >&2
    fi
done
printf '\n%-22s %12s %8s %8s %7s %7s  %s\n' target executions cov ft seeds kept result
printf '%s\n' "${rows[@]}"
exit "$failed"
