#!/usr/bin/env bash
# The Windows installer under Wine, as a person would use it:
#   - msiexec /i /qn puts every file of the program folder in place, byte for byte as built,
#     with the Start menu shortcut and the entry in the list of installed programs;
#   - the shortcut starts the installed window, up on a virtual X server;
#   - msiexec /x /qn takes every file, the folder, the shortcut and the entry away again;
#   - a later version replaces this one, and this one is refused over the later one.
#
#   msi_install_test.sh VERSION GUIDE_NAME
#
# ORVEL_WINDOWS_BUILD names the cross-built tree (scripts/build-windows.sh WIN_DIR --test sets
# it), which holds orvel-updater-VERSION-x64.msi and the folder it was built from; without
# it the test is skipped (exit 77). The installs change a prefix's registry and Start menu,
# and the window needs a display from Wine's first process on, so the test makes a Wine
# prefix of its own, beside its own X server, and removes both at the end.
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 VERSION GUIDE_NAME" >&2; exit 2; }
VERSION="$1"
GUIDE_NAME="$2"
if [ -z "${ORVEL_WINDOWS_BUILD:-}" ]; then
    echo "ORVEL_WINDOWS_BUILD is not set: no Windows build to install from"
    exit 77
fi
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
WIN="$ORVEL_WINDOWS_BUILD"
MSI="$WIN/orvel-updater-$VERSION-x64.msi"
BUILT="$WIN/packaging/windows/msi-files"  # what the installer holds, as it was built
TITLE="TQR/VLX File Transfer Utility"
FOLDER="TQR-VLX File Transfer Utility"    # the program folder and the shortcut's name
for f in "$MSI" "$BUILT/OrvelUpdater.exe" "$BUILT/$GUIDE_NAME"; do
    [ -e "$f" ] || { echo "FAIL: $f is missing: build $WIN first" >&2; exit 1; }
done

SCRATCH="$(mktemp -d "${TMPDIR:-/tmp}/orvel-msi.XXXXXX")"
X_SERVER_PID=""
WINDOW_PID=""
cleanup() {
    [ -z "$WINDOW_PID" ] || kill "$WINDOW_PID" 2>/dev/null || true
    # Every process of this prefix, its server included; then the X server.
    WINEPREFIX="$SCRATCH/prefix" wineserver -k 2>/dev/null || true
    [ -z "$X_SERVER_PID" ] || { kill "$X_SERVER_PID"; wait "$X_SERVER_PID"; } 2>/dev/null || true
    rm -rf "$SCRATCH"
}
trap cleanup EXIT
# A time-out of the test runner ends the script by a signal: clean up then too.
trap 'exit 1' TERM INT HUP

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
# Each step says how long it took, to the tenth of a second.
now_us() { echo "${EPOCHREALTIME/[.,]/}"; }
timed() {
    local label="$1" start rc=0
    shift
    start=$(now_us)
    "$@" || rc=$?
    local us=$(($(now_us) - start))
    printf '%s: %d.%d s\n' "$label" $((us / 1000000)) $((us / 100000 % 10))
    return "$rc"
}

# --- An X server on a free display: it names the display once it takes connections. ---------
coproc XVFB { exec Xvfb -displayfd 1 -nolisten tcp -screen 0 1024x768x24 2>"$SCRATCH/xvfb.log"; }
X_SERVER_PID=$XVFB_PID
if ! read -r -t 30 -u "${XVFB[0]}" display_number; then
    cat "$SCRATCH/xvfb.log" >&2
    echo "FAIL: Xvfb did not start" >&2
    exit 1
fi
export DISPLAY=":$display_number"

# --- A Wine prefix of the test's own. Wine copies a shortcut it makes into the Linux desktop's
# menus and icons under HOME: a home of the test's own keeps them out of the real one, and
# leaving out the program that does it saves the time.
export HOME="$SCRATCH/home" XDG_DATA_HOME="$SCRATCH/home/.local/share"
export XDG_CONFIG_HOME="$SCRATCH/home/.config"
mkdir -p "$HOME"
export WINEPREFIX="$SCRATCH/prefix" WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
boot() { wineboot -i >"$SCRATCH/wineboot.log" 2>&1; }
# One server for the whole test: Wine links COM1, COM2, ... to the machine's serial devices
# when a session starts, and the window opens COM1 as it starts. Unlinked once, in a session
# that lasts, they stay unlinked, and the window touches no device of the machine.
mkdir -p "$WINEPREFIX"
wineserver -p
if ! timed "Wine prefix" boot; then
    cat "$SCRATCH/wineboot.log" >&2
    echo "FAIL: the Wine prefix could not be made" >&2
    exit 1
fi
find "$WINEPREFIX/dosdevices" -maxdepth 1 -type l -name 'com*' -delete
C="$WINEPREFIX/drive_c"
INSTALLED="$C/Program Files/$FOLDER"
# msiexec takes the package's path as Windows spells it.
run_msiexec() {
    local action="$1" msi="$2"
    wine msiexec "$action" "$(winepath -w "$msi")" /qn >>"$SCRATCH/msiexec.log" 2>&1
}

# The Start menu shortcuts of the prefix, all users' and the user's alike: Wine puts a
# per-machine package's shortcut in the user's own menu.
shortcuts() {
    find "$C/ProgramData/Microsoft/Windows/Start Menu" "$C/users" -name '*.lnk' \
        -path '*Start Menu*' 2>/dev/null | grep -F "/$FOLDER.lnk" || true
}

# DisplayVersion of every installed product named TITLE, one a line.
installed_versions() {
    local key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
    { wine reg query "$key" /s 2>/dev/null || true; } | tr -d '\r' | awk -v title="$TITLE" '
        /^HKEY_/ { name = ""; version = "" }
        $1 == "DisplayName" { sub(/^ *DisplayName +REG_SZ +/, ""); name = $0 }
        $1 == "DisplayVersion" { sub(/^ *DisplayVersion +REG_SZ +/, ""); version = $0 }
        name == title && version != "" { print version; name = "" }'
}

expect_installed() {
    local version="$1"
    # The program folder holds exactly what the installer was built from.
    local want got
    want="$(find "$BUILT" -mindepth 1 -printf '%f\n' | sort)"
    got="$( (find "$INSTALLED" -mindepth 1 -printf '%f\n' 2>/dev/null || true) | sort)"
    [ "$got" = "$want" ] || fail "program folder holds [$got], not [$want]"
    while IFS= read -r f; do
        [ -z "$f" ] || cmp -s "$BUILT/$f" "$INSTALLED/$f" || fail "$f differs from the build's"
    done <<<"$want"
    local links
    links="$(shortcuts)"
    [ "$(printf '%s' "$links" | grep -c .)" = 1 ] || fail "Start menu shortcuts: [$links]"
    local versions
    versions="$(installed_versions)"
    [ "$versions" = "$version" ] || fail "installed programs list $TITLE as [$versions]"
}

expect_removed() {
    [ ! -e "$INSTALLED" ] || fail "$INSTALLED is still there: $(ls -A "$INSTALLED")"
    [ -z "$(shortcuts)" ] || fail "shortcut left behind: $(shortcuts)"
    [ -z "$(installed_versions)" ] || fail "still listed as installed: $(installed_versions)"
}

# --- Install, the window from the shortcut, remove. -------------------------------------------
if timed "install" run_msiexec /i "$MSI"; then
    expect_installed "$VERSION"
else
    fail "msiexec /i $MSI"
fi

link="$(shortcuts | head -n 1)"
if [ -n "$link" ]; then
    # Through the shortcut, as from the Start menu; the window's process is found by its
    # window, and must be the installed program, not the build's.
    wine start /unix "$link" >>"$SCRATCH/start.log" 2>&1 || fail "wine start $link"
    start=$(now_us)
    window="$(timeout 60 xdotool search --sync --onlyvisible --name "$TITLE" | head -n 1 || true)"
    us=$(($(now_us) - start))
    if [ -z "$window" ]; then
        fail "no window named $TITLE within 60 s of the shortcut"
    else
        printf 'window up: %d.%d s\n' $((us / 1000000)) $((us / 100000 % 10))
        WINDOW_PID="$(xdotool getwindowpid "$window" || true)"
        program="$(tr '\0' ' ' <"/proc/${WINDOW_PID:-0}/cmdline" 2>/dev/null || true)"
        case "$program" in
            *"Program Files\\$FOLDER\\OrvelUpdater.exe"*) ;;
            *) fail "the window belongs to [$program], not the installed OrvelUpdater.exe" ;;
        esac
        ports="$(find "$WINEPREFIX/dosdevices" -maxdepth 1 -name 'com*')"
        [ -z "$ports" ] || fail "the window ran with COM ports on the machine's devices: $ports"
        if [ -n "$WINDOW_PID" ]; then
            kill "$WINDOW_PID"
            timeout 30 tail --pid="$WINDOW_PID" -f /dev/null || fail "the window did not end"
            WINDOW_PID=""
        fi
    fi
fi

if timed "uninstall" run_msiexec /x "$MSI"; then
    expect_removed
else
    fail "msiexec /x $MSI"
fi

# --- Upgrades: the same files as a later version, from the same source. ------------------------
LATER_VERSION="$VERSION.1"
LATER="$SCRATCH/later.msi"
if (cd "$BUILT" && wixl --arch x64 -D Version="$LATER_VERSION" \
        -D GuideName="$GUIDE_NAME" \
        --output "$LATER" "$ROOT/packaging/windows/orvel-updater.wxs"); then
    run_msiexec /i "$MSI" || fail "msiexec /i $MSI before the upgrade"
    if timed "upgrade to $LATER_VERSION" run_msiexec /i "$LATER"; then
        expect_installed "$LATER_VERSION"
    else
        fail "msiexec /i of the later version"
    fi
    if run_msiexec /i "$MSI"; then
        fail "$VERSION installed over $LATER_VERSION"
    fi
    expect_installed "$LATER_VERSION"
    run_msiexec /x "$LATER" || fail "msiexec /x of the later version"
    expect_removed
else
    fail "wixl could not build the later version"
fi

printf 'installer: %d bytes\n' "$(stat -c %s "$MSI")"
if [ "$failures" -ne 0 ]; then
    echo "msiexec's output:" >&2
    cat "$SCRATCH/msiexec.log" >&2
    echo "$failures failed" >&2
    exit 1
fi
echo "installer under Wine: all passed"
