#!/usr/bin/env bash
# Takes the user guide's pictures of the real window: OrvelUpdater from a build tree runs on
# a virtual X server (Xvfb) against the Base Station and Out Station simulators, xdotool
# presses its buttons and types into its dialogs, and each picture is cut out of the screen
# around the window it shows. The pictures are committed, so the guide builds without this.
#   scripts/guide-shots.sh [BUILD_DIR [OUT_DIR]]     (default: build, docs/guide)
# ORVEL_SHOTS="software firmware" takes only those phases (startup, import, software,
# firmware, failures, outstation). A run takes a few minutes: the simulators run at the
# equipment's line speeds.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$(realpath -m "${1:-$ROOT/build}")"
OUT="$(realpath -m "${2:-$ROOT/docs/guide}")"
WINDOW="$BUILD/app/ui_qt/OrvelUpdater"
BASESIM="$BUILD/sim/orvel-basesim"
OUTSIM="$BUILD/sim/orvel-outsim"
PYTHON=/usr/bin/python3  # Debian's, which has PIL (python3-pil)

die() { echo "guide-shots.sh: $*" >&2; exit 1; }
for tool in Xvfb xdotool; do
    command -v "$tool" >/dev/null || die "$tool is missing: run scripts/install-deps.sh"
done
"$PYTHON" -c 'import PIL.ImageGrab' 2>/dev/null || die "python3-pil is missing: run scripts/install-deps.sh"
for program in "$WINDOW" "$BASESIM" "$OUTSIM" "$BUILD/sim/orvel-make-samples"; do
    [ -x "$program" ] || die "$program is missing: build the tree first (scripts/build.sh $BUILD)"
done
mkdir -p "$OUT"

# The technician's home folder, which the window shows as the import folder.
WORK="$(mktemp -d /tmp/technician.XXXXXX)"
PIDS=""
XVFB_PID=""
cleanup() {
    for pid in $PIDS; do kill "$pid" 2>/dev/null || true; done
    for pid in $PIDS; do wait "$pid" 2>/dev/null || true; done
    if [ -n "$XVFB_PID" ]; then kill "$XVFB_PID" 2>/dev/null || true; wait "$XVFB_PID" 2>/dev/null || true; fi
    rm -rf "$WORK"
}
trap cleanup EXIT

# --- The desk: a virtual screen, the technician's files -----------------------------------------
RUN="$WORK/.run"  # logs and pipes, out of the file dialogs' sight
mkdir -p "$RUN"
mkfifo "$RUN/display"
Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp 3>"$RUN/display" 2>"$RUN/xvfb.log" &
XVFB_PID=$!
read -r display < "$RUN/display" || die "Xvfb did not start (see its log)"
export DISPLAY=":$display"
unset QT_QPA_PLATFORM  # the window is to show on that screen

export HOME="$WORK"
PC="$HOME/updates"
OFFER="$WORK/.basestation-files"
mkdir -p "$HOME/imports"
"$ROOT/scripts/make-demo-files.sh" "$BUILD" "$OFFER" "$PC"
mv "$PC/sample.zfw" "$PC/BS-FW-3.42.zfw"

# --- Helpers ------------------------------------------------------------------------------------
# Starts a simulator and waits for the line it names on its first output line: SIM_DEVICE.
start_sim() {
    local log="$1" word fifo
    shift
    fifo="$RUN/sim-$RANDOM"
    mkfifo "$fifo"
    "$@" --quiet > "$fifo" 2> "$log" &
    PIDS="$PIDS $!"
    SIM_PID=$!
    read -r word SIM_DEVICE < "$fifo" || true
    rm -f "$fifo"
    [ "${word:-}" = "DEVICE" ] || die "$(basename "$1") did not start: $(cat "$log")"
}

stop_sim() {
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}

focused() { xdotool getwindowfocus 2>/dev/null || echo 0; }

# Waits until the focus moves off window $1 (a message box or dialog opens) and prints the
# window that has it; $2 seconds at most.
wait_other() {
    local from="$1" limit="${2:-20}" i w
    for ((i = 0; i < limit * 10; i++)); do
        w=$(focused)
        # Between two windows the focus can rest on the screen itself, which has no name.
        if [ "$w" != "$from" ] && [ -n "$(xdotool getwindowname "$w" 2>/dev/null)" ]; then
            sleep 0.3  # let it paint
            echo "$w"
            return 0
        fi
        sleep 0.1
    done
    die "no new window after ${limit}s (focus on $from)"
}

# Waits until the main window has the focus again. With no window manager to hand it back,
# the focus may rest on the screen when a box closes: then it is given to the window.
back_to_main() {
    local i w
    for ((i = 0; i < 300; i++)); do
        w=$(focused)
        [ "$w" = "$MAIN" ] && { sleep 0.3; return 0; }
        if [ -z "$(xdotool getwindowname "$w" 2>/dev/null)" ]; then
            xdotool windowfocus "$MAIN" 2>/dev/null || true
        fi
        sleep 0.1
    done
    die "the main window did not get the focus back (\"$(xdotool getwindowname "$(focused)")\" has it)"
}

# Clicks the point (x, y), in dialog units of a template w x h units large, of window $1:
# the window is the template scaled, so the point scales with it.
click() {
    # shellcheck disable=SC2034  # all of them set by the eval
    local win="$1" w="$2" h="$3" x="$4" y="$5" X Y WIDTH HEIGHT SCREEN WINDOW
    eval "$(xdotool getwindowgeometry --shell "$win")"
    xdotool mousemove $((X + x * WIDTH / w)) $((Y + y * HEIGHT / h)) click 1
    sleep 0.3
}
main_click() { click "$MAIN" "$MAIN_WIDTH" 203 "$1" "$2"; }

# Saves window $1 as OUT/$2.png.
shot() {
    # shellcheck disable=SC2034  # all of them set by the eval
    local win="$1" X Y WIDTH HEIGHT SCREEN WINDOW
    eval "$(xdotool getwindowgeometry --shell "$win")"
    "$PYTHON" -c "from PIL import ImageGrab
ImageGrab.grab(bbox=($X, $Y, $X + $WIDTH, $Y + $HEIGHT), xdisplay='$DISPLAY').save('$OUT/$2.png')"
    echo "  $2.png"
}

# Answers the message box that has the focus: Return presses its default button (OK, Yes),
# Escape its No.
answer() { xdotool key "$1"; }

# Pictures the box that has the focus as $1 and answers it with Return, then each box that
# follows it as $1-2, $1-3...; ends when none has come for 1.5 s.
boxes() {
    local name="$1" n=1 box w i next
    box=$(focused)
    while :; do
        shot "$box" "$name$([ $n -gt 1 ] && echo "-$n")"
        answer Return
        next=""
        for ((i = 0; i < 15; i++)); do
            sleep 0.1
            w=$(focused)
            if [ "$w" != "$box" ] && [ "$w" != "$MAIN" ] &&
                [ -n "$(xdotool getwindowname "$w" 2>/dev/null)" ]; then
                next=$w
                break
            fi
        done
        [ -n "$next" ] || break
        sleep 0.3
        box=$next
        n=$((n + 1))
    done
    back_to_main
}

# Types a path into the file dialog that has the focus and accepts it.
choose_file() {
    xdotool key ctrl+a
    xdotool type --delay 15 "$1"
    sleep 0.3
    xdotool key Return
}

# Starts the window with the given arguments, answers No to the user guide question and OK
# to the port message, and sets MAIN and MAIN_WIDTH. With "shots" first, pictures both boxes
# and the window.
start_window() {
    local pictures=0 box arg
    if [ "$1" = shots ]; then pictures=1; shift; fi
    # Offered the Out Station road, the window adds the version group on its right: the
    # template grows from 407 to 544 units wide, and the clicks must scale by that.
    MAIN_WIDTH=407
    for arg in "$@"; do
        case "$arg" in --out-station | --out-station-port) MAIN_WIDTH=544 ;; esac
    done
    (cd "$HOME" && exec "$WINDOW" "$@") > "$RUN/window.log" 2>&1 &
    WINDOW_PID=$!
    PIDS="$PIDS $WINDOW_PID"
    box=$(wait_other 0 30)
    [ $pictures = 1 ] && shot "$box" startup-guide-question
    answer Escape
    box=$(wait_other "$box")
    [ $pictures = 1 ] && shot "$box" startup-port-opened
    answer Return
    MAIN=$(wait_other "$box")
    xdotool mousemove 0 899  # the pointer off the buttons
    sleep 0.5
}

stop_window() {
    kill "$WINDOW_PID" 2>/dev/null || true
    wait "$WINDOW_PID" 2>/dev/null || true
}

# Main window controls: the centre of each, in the template's dialog units.
COMM_SETTINGS=(135 13)
OUT_STATION=(109 38)
BROWSE_FIRMWARE=(247 72)
WRITE_FIRMWARE=(229 104)
BROWSE_SOFTWARE=(246 123)
WRITE_SOFTWARE=(229 155)
LIST_FILES=(307 128)
IMPORT_FILE=(369 128)
BROWSE_IMPORT=(383 154)
LIST_ROW_3=(310 39)  # the third name of the import list
READ_VERSIONS=(504 152)  # Read, in the version group of the 544-unit window
# COM Port Settings (91 x 114 units).
COM_4=(22 61)
COM_USER=(22 77)
COM_USER_NAME=(58 77)
COM_OK=(66 100)

# One Base Station simulator serves every phase that needs no fault. Programming takes the
# equipment a while: its status words come a second apart.
start_sim "$RUN/basesim.log" "$BASESIM" --serve "$OFFER" --store "$RUN/stored" --pace 115200 \
    --firmware-statuses 25:1000,25:1000,25:1000,0:1000
BS="$SIM_DEVICE"

startup() {
    start_window shots --port "$BS"
    shot "$MAIN" main-window

    main_click "${COMM_SETTINGS[@]}"
    dialog=$(wait_other "$MAIN")
    click "$dialog" 91 114 "${COM_4[@]}"
    shot "$dialog" com-settings
    click "$dialog" 91 114 "${COM_OK[@]}"
    box=$(wait_other "$dialog")
    shot "$box" port-unable-to-open
    answer Return
    back_to_main

    main_click "${COMM_SETTINGS[@]}"
    dialog=$(wait_other "$MAIN")
    click "$dialog" 91 114 "${COM_USER[@]}"
    click "$dialog" 91 114 "${COM_USER_NAME[@]}"
    xdotool key ctrl+a
    xdotool type --delay 15 "$BS"
    sleep 0.5
    shot "$dialog" com-settings-user
    click "$dialog" 91 114 "${COM_OK[@]}"
    wait_other "$dialog" >/dev/null
    answer Return
    back_to_main
    stop_window
}

import() {
    start_window --port "$BS"
    main_click "${LIST_FILES[@]}"
    sleep 2
    main_click "${LIST_ROW_3[@]}"
    shot "$MAIN" import-listed
    main_click "${IMPORT_FILE[@]}"
    sleep 6
    shot "$MAIN" import-receiving
    box=$(wait_other "$MAIN" 120)
    shot "$box" import-received
    answer Return
    back_to_main

    main_click "${BROWSE_IMPORT[@]}"
    wait_other "$MAIN" >/dev/null
    choose_file "$HOME/imports/TRACE0001.BIN"
    back_to_main
    wait_other "$MAIN" 120 >/dev/null
    answer Return
    back_to_main
    main_click "${BROWSE_IMPORT[@]}"  # the same again: now the file is there
    dialog=$(wait_other "$MAIN")
    shot "$dialog" import-save-as
    choose_file "$HOME/imports/TRACE0001.BIN"
    box=$(wait_other "$dialog")
    shot "$box" import-replace-question
    answer Escape
    sleep 0.5
    answer Escape  # and leave the save dialog
    back_to_main
    stop_window
}

software() {
    start_window --port "$BS"
    main_click "${BROWSE_SOFTWARE[@]}"
    dialog=$(wait_other "$MAIN")
    choose_file "$PC/"  # into the folder first, for the picture
    sleep 1
    xdotool type --delay 15 "UPDATE.FTL"
    sleep 0.5
    shot "$dialog" software-open
    xdotool key Return
    sleep 0.5
    # A first Return may only take the name the completion offers.
    if [ "$(focused)" = "$dialog" ]; then xdotool key Return; fi
    back_to_main
    shot "$MAIN" software-chosen
    main_click "${WRITE_SOFTWARE[@]}"
    sleep 2
    shot "$MAIN" software-writing
    box=$(wait_other "$MAIN" 120)
    shot "$box" software-written
    answer Return
    back_to_main
    stop_window
}

firmware() {
    start_window --port "$BS"
    main_click "${BROWSE_FIRMWARE[@]}"
    dialog=$(wait_other "$MAIN")
    choose_file "$PC/broken-checksum.zfw"
    box=$(wait_other "$dialog")
    shot "$box" firmware-invalid
    answer Return
    back_to_main
    main_click "${BROWSE_FIRMWARE[@]}"
    wait_other "$MAIN" >/dev/null
    choose_file "$PC/BS-FW-3.42.zfw"
    back_to_main
    shot "$MAIN" firmware-chosen
    main_click "${WRITE_FIRMWARE[@]}"
    sleep 1.5
    shot "$MAIN" firmware-writing
    box=$(wait_other "$MAIN" 120)
    shot "$box" firmware-result
    answer Return
    back_to_main
    stop_window
}

# The line drops in the middle of a software write; before that the operator tries to close
# the window.
failures() {
    start_sim "$RUN/basesim-hangup.log" "$BASESIM" --pace 115200 --hangup-after-blocks 150
    local sim=$SIM_PID
    start_window --port "$SIM_DEVICE"
    main_click "${BROWSE_SOFTWARE[@]}"
    wait_other "$MAIN" >/dev/null
    choose_file "$PC/UPDATE.FTL"
    back_to_main
    main_click "${WRITE_SOFTWARE[@]}"
    sleep 1
    xdotool key Escape
    box=$(wait_other "$MAIN")
    shot "$box" close-during-transfer
    answer Escape  # No: the transfer goes on
    wait_other "$MAIN" 120 >/dev/null
    boxes software-line-dropped
    stop_window
    stop_sim "$sim"
}

# Out Station firmware as a technician updates it: the versions read, the Out Station's image
# written, the versions read again to see the new DSP version; then an Out Station whose
# charger is missing.
outstation() {
    local sim
    start_sim "$RUN/outsim.log" "$OUTSIM" --pace --record-delay 2
    sim=$SIM_PID
    start_window --port "$BS" --out-station-port "$SIM_DEVICE"
    main_click "${OUT_STATION[@]}"
    sleep 1
    read_versions outstation-versions-before
    main_click "${BROWSE_FIRMWARE[@]}"
    wait_other "$MAIN" >/dev/null
    choose_file "$PC/outstation-dsp.zfw"
    back_to_main
    shot "$MAIN" outstation-selected
    main_click "${WRITE_FIRMWARE[@]}"
    sleep 4
    shot "$MAIN" outstation-writing
    box=$(wait_other "$MAIN" 180)
    shot "$box" outstation-written
    answer Return
    back_to_main
    read_versions outstation-versions-after
    stop_window
    stop_sim "$sim"

    start_sim "$RUN/outsim-no-charger.log" "$OUTSIM" --pace --charger-flag 0
    sim=$SIM_PID
    start_window --port "$BS" --out-station-port "$SIM_DEVICE"
    main_click "${OUT_STATION[@]}"
    sleep 1
    main_click "${BROWSE_FIRMWARE[@]}"
    wait_other "$MAIN" >/dev/null
    choose_file "$PC/outstation-dsp.zfw"
    back_to_main
    main_click "${WRITE_FIRMWARE[@]}"
    box=$(wait_other "$MAIN" 60)
    shot "$box" outstation-no-charger
    answer Return
    back_to_main
    stop_window
    stop_sim "$sim"
}

# Presses Read in the version group, answers the box that says the versions came, and
# pictures the window with them as $1.
read_versions() {
    local box title
    main_click "${READ_VERSIONS[@]}"
    box=$(wait_other "$MAIN" 30)
    title=$(xdotool getwindowname "$box")
    # A failed read says so in a box of another title, and the picture would show no versions.
    [ "$title" = Information ] || die "Read ended in a box titled \"$title\", not with the versions"
    answer Return
    back_to_main
    shot "$MAIN" "$1"
}

# ORVEL_SHOTS names the phases to take again; all of them by default.
for phase in ${ORVEL_SHOTS:-startup import software firmware failures outstation}; do
    echo "$phase"
    "$phase"
done
echo "pictures in $OUT"
