#!/bin/sh
# Records the traces in tests/trace/data afresh: orvel-cli --trace against the two simulators,
# one command per trace. Run from the repository root after a build:
#     tests/trace/make_traces.sh build
# The decoder tests read these files; what each must decode to is written in the tests.
set -eu
build=${1:-build}
data=tests/trace/data
work=$(mktemp -d)
trap 'kill $base_pid $out_pid 2>/dev/null; rm -rf "$work"' EXIT

mkdir -p "$work/serve" "$work/store" "$work/to"
printf 'Site log 2024-05-01: calibration done.\n' > "$work/serve/site-log.txt"
printf '[unit]\nid=7\n' > "$work/serve/config.ini"
# Under three blocks: two full ones and a short one, then the end block.
printf 'The quick brown fox jumps over the lazy dog, then naps; the dog counts sheep: 1 2 3 4 5 6 7 8 9 10\n' \
    | head -c 100 > "$work/tables.fd"

"$build/sim/orvel-basesim" --serve "$work/serve" --store "$work/store" > "$work/base.out" 2>/dev/null &
base_pid=$!
"$build/sim/orvel-outsim" --quiet > "$work/out.out" 2>/dev/null &
out_pid=$!
while [ ! -s "$work/base.out" ] || [ ! -s "$work/out.out" ]; do sleep 0.1; done
base=$(cut -d' ' -f2 "$work/base.out")
out=$(cut -d' ' -f2 "$work/out.out")

cli="$build/cli/orvel-cli"
$cli --port "$base" --trace "$data/base_list.trace" list > /dev/null
$cli --port "$base" --trace "$data/base_import.trace" import 1 --to "$work/to" > /dev/null
$cli --port "$base" --trace "$data/base_write_software.trace" write-software "$work/tables.fd" > /dev/null
$cli --port "$base" --trace "$data/base_write_firmware.trace" write-firmware sim/samples/firmware/sample.zfw > /dev/null
$cli --port "$base" --trace "$data/base_read_versions.trace" read-versions > /dev/null
$cli --port "$out" --trace "$data/outstation_read_versions.trace" outstation read-versions > /dev/null
ls -l "$data"
