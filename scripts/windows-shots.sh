#!/usr/bin/env bash
# Takes the user guide's pictures of the Windows window: OrvelUpdater.exe from a Windows build
# tree runs under Wine on a virtual X server, against the Base Station and Out Station
# simulators of a Linux build tree on COM5 and COM6; orvel-ui-driver.exe presses its buttons,
# fills its file dialogs and answers its boxes, and each picture is cut out of the screen
# around the window it shows. Wine draws the frames and captions itself, as Windows does. The
# pictures are committed, so the guide builds without this.
#   scripts/windows-shots.sh WIN_DIR LINUX_DIR [OUT_DIR]     (default OUT_DIR: docs/guide)
# A run takes about two minutes (a fresh Wine prefix, a paced transfer); ORVEL_SHOTS_PREFIX
# names a prefix to keep between runs.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
[ $# -ge 2 ] || { echo "usage: $0 WIN_DIR LINUX_DIR [OUT_DIR]" >&2; exit 2; }
WIN="$(realpath -m "$1")"
LINUX="$(realpath -m "$2")"
OUT="$(realpath -m "${3:-$ROOT/docs/guide}")"
# shellcheck source=scripts/windows-desk.sh
. "$ROOT/scripts/windows-desk.sh"
"$PYTHON" -c 'import PIL.ImageGrab' 2>/dev/null || desk_die "python3-pil is missing: run scripts/install-deps.sh"
mkdir -p "$OUT"
desk_open

# The largest visible window titled exactly $1: the main window rather than a box of its
# title.
window_named() {
    # shellcheck disable=SC2034  # all of them set by the eval
    local w best="" area=0 X Y WIDTH HEIGHT SCREEN WINDOW
    for w in $(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null); do
        eval "$(xdotool getwindowgeometry --shell "$w")"
        if ((WIDTH * HEIGHT > area)); then
            area=$((WIDTH * HEIGHT))
            best=$w
        fi
    done
    [ -n "$best" ] || desk_die "no window titled \"$1\""
    echo "$best"
}

# Saves the window titled $1 as OUT/$2.png. A control that changes its text is erased before
# it is drawn again, and the screen can be caught in between: of a few grabs, the one with the
# most dark pixels (text) is kept.
shot() {
    # shellcheck disable=SC2034  # all of them set by the eval
    local win X Y WIDTH HEIGHT SCREEN WINDOW
    win="$(window_named "$1")"
    sleep 0.5 # let it paint
    eval "$(xdotool getwindowgeometry --shell "$win")"
    "$PYTHON" -c "import time
from PIL import ImageGrab
best, ink = None, -1
for _ in range(5):
    image = ImageGrab.grab(bbox=($X, $Y, $X + $WIDTH, $Y + $HEIGHT), xdisplay='$DISPLAY')
    dark = sum(image.convert('L').point(lambda v: 255 if v < 100 else 0).histogram()[255:])
    if dark > ink:
        best, ink = image, dark
    time.sleep(0.15)
best.save('$OUT/$2.png', optimize=True)"
    echo "  $2.png (${WIDTH}x$HEIGHT)"
}

# Main window controls and dialog buttons, as app/ui/resource.h numbers them.
COMM_SETTINGS=1032
OUT_STATION=1029
BROWSE_FIRMWARE=1012
WRITE_SOFTWARE=1017
BROWSE_SOFTWARE=1014
READ_VERSIONS=1010
FIRMWARE_VERSION_BOX=1008
STATUS=1037
OK=1
CANCEL=2
FILE_NAME=1148 # the file dialogs' name box

# The technician's files in the profile folder; the Base Station offers files for import.
PC="$PROFILE/updates"
"$ROOT/scripts/make-demo-files.sh" "$LINUX" "$RUN/offer" "$PC"

# About 1 KB a second: a 30 KB software file takes half a minute, time to picture it on the
# way.
start_sim "$RUN/basesim.log" "$BASESIM" --serve "$RUN/offer" --store "$RUN/stored" --pace 9600
map_com 5 "$SIM_DEVICE"
start_sim "$RUN/outsim.log" "$OUTSIM" --pace
map_com 6 "$SIM_DEVICE"

echo "main window, COM port settings"
start_window --port COM5
shot "$MAIN_TITLE" windows-main-window
drive click "$COMM_SETTINGS" -- dialog "COM Port Settings" 20000 >/dev/null
shot "COM Port Settings" windows-com-settings
drive dialog "COM Port Settings" 20000 -- dialog-click "$CANCEL" >/dev/null

echo "software write"
# The open dialog, taken into the folder of the updates first: its name box takes a folder
# as a place to go.
drive click "$BROWSE_SOFTWARE" -- dialog Open 20000 -- dialog-settext "$FILE_NAME" "$(c_path "$PC")\\" \
    -- dialog-click "$OK" >/dev/null
sleep 1
drive dialog Open 20000 -- dialog-settext "$FILE_NAME" "" >/dev/null
shot Open windows-open-file
drive file "$(c_path "$PC/APP.EXE")" 20000 >/dev/null
drive click "$WRITE_SOFTWARE" -- wait-text "$STATUS" "% complete" 20000 >/dev/null
# A third of the way or more, so that the bar shows part done and part to do.
for ((i = 0; i < 120; i++)); do
    status="$(drive text "$STATUS")"
    percent="$(sed -n 's/.* \([0-9]*\)% complete.*/\1/p' <<<"$status")"
    [ "${percent:-0}" -ge 33 ] && break
    sleep 0.5
done
[ "${percent:-0}" -ge 33 ] || desk_die "the transfer did not get a third of the way: $status"
shot "$MAIN_TITLE" windows-transfer
result="$(drive box 120000 -- answer ok 20000)"
grep -q "completed successfully" <<<"$result" || desk_die "the software write ended with: $result"
stop_window

echo "Out Station versions"
start_window --port COM5 --out-station-port COM6
drive click "$OUT_STATION" >/dev/null
drive click "$READ_VERSIONS" >/dev/null
result="$(drive box 60000 -- answer ok 20000)"
grep -q "Version information received ok." <<<"$result" || desk_die "Read ended with: $result"
drive wait-text "$FIRMWARE_VERSION_BOX" "OS-MAIN" 20000 >/dev/null
# The Out Station's image chosen beside them, its version shown.
drive click "$BROWSE_FIRMWARE" -- file "$(c_path "$PC/outstation-dsp.zfw")" 20000 >/dev/null
shot "$MAIN_TITLE" windows-outstation
stop_window

echo "pictures in $OUT"
