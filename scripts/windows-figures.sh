#!/usr/bin/env bash
# Measures the Windows window under Wine on a virtual X server, in a Wine prefix of its own
# (scripts/windows-desk.sh), and prints the figures:
#   - processor time at rest, in clock ticks over IDLE_S seconds each: the Wine server and
#     services with no window; then the window up on the Base Station simulator (COM5), the
#     start-up boxes answered and 5 s of settling, with the focus where the window puts it
#     (Communication Settings) and moved on with Tab into a box, whose caret blinks; the
#     window's own process, the Wine server and the prefix's other processes apart;
#   - its memory: VmRSS and VmHWM;
#   - the start: from launching OrvelUpdater.exe to its first question being up, with the
#     Wine server and services already running; the median of 5;
#   - an Out Station firmware write of sim/samples/firmware/outstation-dsp.zfw through the
#     window (from the click on Write Firmware to the box that says it is done) and through
#     orvel-cli.exe, against the Out Station simulator paced at the line's 57600 baud; the
#     median of 3 each.
#   scripts/windows-figures.sh WIN_DIR LINUX_DIR      (IDLE_S, default 30)
# The times include starting orvel-ui-driver.exe (or orvel-cli.exe) under Wine; the driver's
# own start is printed beside them.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
[ $# -eq 2 ] || { echo "usage: $0 WIN_DIR LINUX_DIR" >&2; exit 2; }
WIN="$(realpath -m "$1")"
LINUX="$(realpath -m "$2")"
IDLE_S="${IDLE_S:-30}"
# shellcheck source=scripts/windows-desk.sh
. "$ROOT/scripts/windows-desk.sh"
desk_open

WRITE_FIRMWARE=1020
BROWSE_FIRMWARE=1012
OUT_STATION=1029
IMAGE="$ROOT/sim/samples/firmware/outstation-dsp.zfw"
[ -f "$IMAGE" ] || desk_die "$IMAGE is missing"
HZ="$(getconf CLK_TCK)"

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# The median of the numbers given.
median() { printf '%s\n' "$@" | sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

# The processes running in this desk's prefix (their environment names it).
prefix_processes() {
    local p
    for p in /proc/[0-9]*; do
        tr '\0' '\n' 2>/dev/null <"$p/environ" | grep -qxF "WINEPREFIX=$WINEPREFIX" && echo "${p#/proc/}"
    done
    return 0
}

# Processor time of process $1 so far, in clock ticks: user and system, its own threads only.
ticks() {
    local stat
    stat="$(cat "/proc/$1/stat")"
    # shellcheck disable=SC2086  # the fields after the name, split on purpose
    set -- ${stat##*) }
    echo $((${12} + ${13}))
}

status_kb() { awk -v key="$2:" '$1 == key {print $2}' "/proc/$1/status"; }

start_sim "$RUN/basesim.log" "$BASESIM" --quiet
map_com 5 "$SIM_DEVICE"

# Prints the ticks that the window's process ($1, or none), the Wine server and the prefix's
# other processes spend in IDLE_S seconds.
idle_ticks() {
    local window="$1" server="" p name spent others=0 window_ticks="-" server_ticks="-"
    declare -A before
    for p in $(prefix_processes); do
        name="$(cat "/proc/$p/comm" 2>/dev/null)" || continue
        before[$p]="$(ticks "$p")"
        case "$name" in wineserver*) server=$p ;; esac
    done
    sleep "$IDLE_S"
    for p in "${!before[@]}"; do
        [ -d "/proc/$p" ] || continue
        spent=$(($(ticks "$p") - before[$p]))
        case "$p" in
            "$window") window_ticks=$spent ;;
            "$server") server_ticks=$spent ;;
            *) others=$((others + spent)) ;;
        esac
    done
    echo "  OrvelUpdater.exe $window_ticks, wineserver $server_ticks, Wine's services $others"
}

echo "== idle, ticks of 1/$HZ s in $IDLE_S s"
sleep 5
echo "no window:"
idle_ticks ""
start_window --port COM5
sleep 5
window=""
for p in $(prefix_processes); do
    case "$(cat "/proc/$p/comm" 2>/dev/null)" in OrvelUpdater.ex*) window=$p ;; esac
done
[ -n "$window" ] || desk_die "no process of OrvelUpdater.exe in $WINEPREFIX"
echo "the window (pid $window, Base Station on COM5), the focus where it starts (Communication Settings):"
idle_ticks "$window"
# The focus on to the next control, the Firmware File box: its caret blinks, twice a second.
xdotool key Tab
sleep 2
echo "the same, the focus moved on with Tab into the Firmware File box:"
idle_ticks "$window"
echo "OrvelUpdater.exe memory: VmRSS $(status_kb "$window" VmRSS) kB, VmHWM $(status_kb "$window" VmHWM) kB"
stop_window

echo "== start to the first question (Wine server and services running)"
driver_starts=()
for _ in 1 2 3 4 5; do
    t0=$(now_ms)
    wine "$DRIVER_EXE" >/dev/null 2>&1
    driver_starts+=($(($(now_ms) - t0)))
done
starts=()
for _ in 1 2 3 4 5; do
    t0=$(now_ms)
    launch_window --port COM5
    drive box 60000 >/dev/null
    starts+=($(($(now_ms) - t0)))
    drive answer no 20000 -- answer ok 20000 -- main 20000 >/dev/null
    stop_window
done
echo "launch to the question box: ${starts[*]} ms; median $(median "${starts[@]}") ms"
echo "orvel-ui-driver.exe alone, doing nothing: ${driver_starts[*]} ms; median $(median "${driver_starts[@]}") ms"

echo "== Out Station firmware write, $(basename "$IMAGE"), simulator paced at 57600 baud (COM6)"
start_sim "$RUN/outsim.log" "$OUTSIM" --quiet --pace
map_com 6 "$SIM_DEVICE"
image_path="$(c_path "$PROFILE/$(basename "$IMAGE")")"
cp "$IMAGE" "$PROFILE/"
through_window=()
through_cli=()
for _ in 1 2 3; do
    start_window --port COM5 --out-station-port COM6
    drive click "$OUT_STATION" -- click "$BROWSE_FIRMWARE" -- file "$image_path" 20000 >/dev/null
    t0=$(now_ms)
    result="$(drive click "$WRITE_FIRMWARE" -- box 600000)"
    through_window+=($(($(now_ms) - t0)))
    grep -q "Firmware updated successfully." <<<"$result" || desk_die "the window's write ended with: $result"
    drive answer ok 20000 >/dev/null
    stop_window

    t0=$(now_ms)
    result="$(wine "$CLI_EXE" --port COM6 outstation write-firmware "$image_path" 2>&1 </dev/null)" ||
        desk_die "orvel-cli.exe failed: $result"
    through_cli+=($(($(now_ms) - t0)))
    grep -q "Firmware updated successfully." <<<"$result" || desk_die "orvel-cli.exe ended with: $result"
done
echo "window, click to the box: ${through_window[*]} ms; median $(median "${through_window[@]}") ms"
echo "orvel-cli.exe, whole run: ${through_cli[*]} ms; median $(median "${through_cli[@]}") ms"
