# shellcheck shell=bash disable=SC2034  # what it sets is for the scripts that source it
# The desk that scripts/windows-shots.sh and scripts/windows-figures.sh work at, sourced by
# both: a virtual X server, a Wine prefix and Wine server of their own, the simulators on
# pseudo-terminals that the prefix shows as COM ports, and OrvelUpdater.exe driven by
# orvel-ui-driver.exe. The caller sets ROOT, WIN (the Windows build tree) and LINUX (a Linux
# build tree with the simulators), then calls desk_open.
#
# The prefix is made afresh under the run's scratch folder (about half a minute), or
# ORVEL_SHOTS_PREFIX names one to make once and keep. Never the build's wine-prefix: its tests
# own that one and its COM links.

WINDOW_EXE="$WIN/app/ui_win/OrvelUpdater.exe"
DRIVER_EXE="$WIN/tests/wine/orvel-ui-driver.exe"
CLI_EXE="$WIN/cli/orvel-cli.exe"
BASESIM="$LINUX/sim/orvel-basesim"
OUTSIM="$LINUX/sim/orvel-outsim"
PYTHON=/usr/bin/python3 # Debian's, which has PIL (python3-pil)
MAIN_TITLE="TQR/VLX File Transfer Utility"

desk_die() {
    echo "$(basename "$0"): $*" >&2
    exit 1
}

DESK_PIDS=""
XVFB_PID=""
WINDOW_PID=""
OWN_SERVER=0
desk_close() {
    for pid in $WINDOW_PID $DESK_PIDS; do kill "$pid" 2>/dev/null || true; done
    for pid in $WINDOW_PID $DESK_PIDS; do wait "$pid" 2>/dev/null || true; done
    # The prefix is the desk's own: ending its server ends every Wine program in it, and only
    # those.
    if [ "$OWN_SERVER" = 1 ]; then wineserver -k >/dev/null 2>&1 || true; fi
    if [ -n "$XVFB_PID" ]; then
        kill "$XVFB_PID" 2>/dev/null || true
        wait "$XVFB_PID" 2>/dev/null || true
    fi
    rm -rf "$WORK"
}

desk_open() {
    for tool in Xvfb xdotool wine wineserver; do
        command -v "$tool" >/dev/null || desk_die "$tool is missing: run scripts/install-deps.sh"
    done
    for program in "$WINDOW_EXE" "$DRIVER_EXE" "$CLI_EXE"; do
        [ -f "$program" ] || desk_die "$program is missing: scripts/build-windows.sh $WIN"
    done
    for program in "$BASESIM" "$OUTSIM" "$LINUX/sim/orvel-make-samples"; do
        [ -x "$program" ] || desk_die "$program is missing: build the Linux tree $LINUX first"
    done
    # Wine draws the caption buttons with the Marlett face and its dialogs in Tahoma, both of
    # them in fonts-wine; without them the close button shows as a letter.
    [ -f /usr/share/wine/fonts/marlett.ttf ] || desk_die "fonts-wine is missing: run scripts/install-deps.sh"

    WORK="$(mktemp -d /tmp/orvel-windows-desk.XXXXXX)"
    RUN="$WORK/run"
    mkdir -p "$RUN"
    trap desk_close EXIT

    mkfifo "$RUN/display"
    Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp 3>"$RUN/display" 2>"$RUN/xvfb.log" &
    XVFB_PID=$!
    local display
    read -r display <"$RUN/display" || desk_die "Xvfb did not start: $(cat "$RUN/xvfb.log")"
    export DISPLAY=":$display"

    export WINEPREFIX="${ORVEL_SHOTS_PREFIX:-$WORK/wine-prefix}"
    export WINEDEBUG=-all
    export WINEDLLOVERRIDES="mscoree,mshtml="
    unset WAYLAND_DISPLAY
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        echo "making the Wine prefix $WINEPREFIX"
        wineboot -i >"$RUN/wineboot.log" 2>&1 || desk_die "wineboot failed: $(cat "$RUN/wineboot.log")"
        wineserver -w
    fi
    # No window manager runs on the virtual screen: Wine draws the frames and captions itself,
    # as Windows does.
    wine reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /t REG_SZ /d N /f >/dev/null 2>&1 ||
        desk_die "cannot set Wine's window decorations"
    wineserver -w
    # This Wine finds its own faces only in the Windows fonts folder.
    cp -n /usr/share/wine/fonts/* "$WINEPREFIX/drive_c/windows/Fonts/"

    # One server for every program of the run, so that each starts in a fraction of a second.
    # The services start with the first program and keep its standard error: this one, quiet.
    if wineserver -p >/dev/null 2>&1; then OWN_SERVER=1; fi
    wine "$CLI_EXE" --help >/dev/null 2>&1 </dev/null || desk_die "orvel-cli.exe does not start under Wine"
    # The account's profile folder (%USERPROFILE%), named after the Unix account.
    PROFILE="$WINEPREFIX/drive_c/users/$(id -un)"
    [ -d "$PROFILE" ] || desk_die "the prefix has no profile folder $PROFILE"
}

# Starts a simulator and waits for the device it names on its first output line: SIM_PID,
# SIM_DEVICE.
start_sim() {
    local log="$1" word fifo
    shift
    fifo="$RUN/sim-$RANDOM"
    mkfifo "$fifo"
    "$@" >"$fifo" 2>"$log" &
    DESK_PIDS="$DESK_PIDS $!"
    SIM_PID=$!
    read -r word SIM_DEVICE <"$fifo" || true
    rm -f "$fifo"
    [ "${word:-}" = "DEVICE" ] || desk_die "$(basename "$1") did not start: $(cat "$log")"
}

# Shows device $2 as COM$1 in the prefix; the new link is renamed over the old one.
map_com() {
    ln -sfn "$2" "$WINEPREFIX/dosdevices/com$1.new"
    mv -T "$WINEPREFIX/dosdevices/com$1.new" "$WINEPREFIX/dosdevices/com$1"
}

# The Windows name of a file of the prefix's drive C:.
c_path() {
    local rest="${1#"$WINEPREFIX/drive_c/"}"
    echo "C:\\${rest//\//\\}"
}

# orvel-ui-driver.exe with its steps ("--" between them); its output without carriage returns.
drive() {
    local out status=0
    out="$(wine "$DRIVER_EXE" "$@" 2>"$RUN/driver.err")" || status=$?
    printf '%s\n' "${out//$'\r'/}"
    [ $status = 0 ] || desk_die "orvel-ui-driver $*: $(tr -d '\r' <"$RUN/driver.err")"
}

# Starts OrvelUpdater.exe with the given arguments, in the profile folder: WINDOW_PID is the
# process Wine runs it in.
launch_window() {
    (cd "$PROFILE" && exec wine "$WINDOW_EXE" "$@") >"$RUN/window.log" 2>&1 &
    WINDOW_PID=$!
}

# Answers the start-up questions: no user guide, then OK to the port's outcome.
answer_startup() {
    drive box 60000 -- answer no 20000 -- box 20000 -- answer ok 20000 -- main 20000 >"$RUN/startup.txt"
    grep -q "Opened successfully" "$RUN/startup.txt" || desk_die "the port did not open: $(cat "$RUN/startup.txt")"
}

start_window() {
    launch_window "$@"
    answer_startup
}

# Closes the window as its title bar's X does, and waits for its end.
stop_window() {
    drive close -- gone 20000 >/dev/null
    wait "$WINDOW_PID" 2>/dev/null || true
    WINDOW_PID=""
}
