#!/usr/bin/env bash
# Cross-builds the window, the command line and the link library for 64-bit Windows
# (mingw-w64), makes the Wine prefix they are tested in, and the installer and the zip file
# that are handed out.
#
#   scripts/build-windows.sh WIN_DIR [--test LINUX_DIR]
#
# WIN_DIR is configured with cmake/mingw-w64.cmake (Release, -O2) if it is not yet, and built,
# the installer WIN_DIR/orvel-updater-VERSION-x64.msi (packaging/windows/) with it;
# WIN_DIR/wine-prefix is made if missing; WIN_DIR/orvel-windows.zip holds what the installer
# installs (OrvelUpdater.exe, orvel-cli.exe, vexcom.dll, vexcom.h, vexcom.lib, the user
# guide), for use without installing, and a README.txt. With --test, the Windows build's own
# tests run under Wine, then the scenarios of LINUX_DIR (a plain Linux build of this tree),
# which drive WIN_DIR's programs against the simulators over Wine's COM ports and install,
# start and remove the installer (ctest -L wine).
# Exit status 0 only when everything built and passed. ORVEL_BUILD_LOCK names a file that
# every configure and build step holds (flock), for machines that share their cores.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

usage() {
    echo "usage: $0 WIN_DIR [--test LINUX_DIR]" >&2
    exit 2
}
[ $# -ge 1 ] || usage
WIN="$(realpath -m "$1")"
shift
LINUX=""
while [ $# -gt 0 ]; do
    case "$1" in
        --test)
            [ $# -ge 2 ] || usage
            LINUX="$(realpath -m "$2")"
            shift 2
            ;;
        *) usage ;;
    esac
done
PREFIX="$WIN/wine-prefix"
ZIP="$WIN/orvel-windows.zip"

locked() {
    if [ -n "${ORVEL_BUILD_LOCK:-}" ]; then
        flock "$ORVEL_BUILD_LOCK" "$@"
    else
        "$@"
    fi
}

# Each stage says how long it took.
STAGE_START=0
STAGE_NAME=""
now_us() { echo "${EPOCHREALTIME/[.,]/}"; }
stage_end() {
    if [ -n "$STAGE_NAME" ]; then
        local us=$(($(now_us) - STAGE_START))
        printf '==== %s: %d.%d s\n' "$STAGE_NAME" $((us / 1000000)) $((us / 100000 % 10))
    fi
    STAGE_NAME=""
}
stage() {
    stage_end
    STAGE_NAME="$*"
    STAGE_START=$(now_us)
    printf '\n==== %s\n' "$*"
}

stage "configure and build $WIN"
if [ ! -f "$WIN/build.ninja" ]; then
    locked cmake -S "$ROOT" -B "$WIN" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" \
        -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG"
fi
locked cmake --build "$WIN"

stage "Wine prefix $PREFIX"
# Headless, without the .NET and HTML engines Wine would offer to download.
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
if [ ! -f "$PREFIX/system.reg" ]; then
    if ! WINEPREFIX="$PREFIX" wineboot -i >"$WIN/wine-prefix.log" 2>&1 ||
        ! WINEPREFIX="$PREFIX" wineserver -w; then
        cat "$WIN/wine-prefix.log" >&2
        echo "$0: the Wine prefix could not be made" >&2
        exit 1
    fi
    echo "made"
else
    echo "present"
fi

stage "zip file $ZIP"
VERSION="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$WIN/CMakeCache.txt")"
MSI="$WIN/orvel-updater-$VERSION-x64.msi"
# The installer's files as the build gathered them for it, so that both hold the same.
MSI_FILES="$WIN/packaging/windows/msi-files"
if [ ! -f "$MSI" ] || [ ! -f "$MSI_FILES/OrvelUpdater.exe" ]; then
    echo "$0: the build made no installer $MSI (wixl, pandoc, weasyprint: scripts/install-deps.sh)" >&2
    exit 1
fi
STAGING="$WIN/orvel-windows"
rm -rf "$STAGING" "$ZIP"
mkdir -p "$STAGING"
cp "$MSI_FILES"/* "$STAGING/"
GUIDE="$(cd "$MSI_FILES" && ls -- *.pdf)"
# Windows line ends, so that every editor shows the lines.
sed 's/$/\r/' >"$STAGING/README.txt" <<EOF
TQR/VLX File Transfer Utility $VERSION for Windows (64-bit)

These are the files that orvel-updater-$VERSION-x64.msi installs, with a Start menu shortcut,
under Program Files; from this folder they run as they are, without installing.

OrvelUpdater.exe
               The window: files and firmware on the Base Station, versions and firmware
               of the Out Station. It finds the user guide in its own folder.
$GUIDE
               The user guide.
orvel-cli.exe  The command line: lists, imports and writes files and firmware on the
               Base Station, reads versions and writes firmware on the Out Station.
               "orvel-cli --help" shows its commands. It needs vexcom.dll in its folder.
vexcom.dll     The link library: the framed, acknowledged link to the Out Station.
vexcom.h       The link library's whole interface, for C and C++ programs.
vexcom.lib     The import library that programs link vexcom.dll by.
orvel-cli.schema.json
               The JSON Schema of what "orvel-cli --json" prints, for scripts.

Serial ports are named COM1 to COM256 (orvel-cli --port COM3 ...); a device name of the
form \\\\.\\NAME also works. Nothing else is opened as a port.

A C program includes vexcom.h and links the import library, for example with mingw-w64:

    x86_64-w64-mingw32-gcc prog.c vexcom.lib -o prog.exe

and runs with vexcom.dll in its folder (or on PATH). The link's tick is a system timer of the
thread that opened the port, run while that thread dispatches its window messages; a program
without a message loop drives the link itself, calling read_buffer() and link_timer() every
few tens of milliseconds. vexcom.h describes every call.
EOF
# The same bytes for the same build: fixed file times, no extra attributes, a fixed order.
STAMP="$(git -C "$ROOT" log -1 --format=%ct 2>/dev/null || echo 315532800)"
touch -d "@$STAMP" "$STAGING"/*
(cd "$STAGING" && export LC_ALL=C && files=(*) && zip -q -j -X "$ZIP" -- "${files[@]}")
for f in "$STAGING"/* "$ZIP" "$MSI"; do
    printf '%10d bytes  %s\n' "$(stat -c %s "$f")" "$(basename "$f")"
done

if [ -z "$LINUX" ]; then
    stage_end
    exit 0
fi

stage "virtual X server, Wine server and services"
export ORVEL_WINEPREFIX="$PREFIX" ORVEL_WINDOWS_BUILD="$WIN"
# The window's tests show it on a virtual X server of the run's own. Wine's services start with
# the first program and serve every window after it, so the display is there from the start.
CLEANUP=()
cleanup() { for c in "${CLEANUP[@]}"; do eval "$c" || true; done; }
trap cleanup EXIT
XVFB_FIFO="$(mktemp -u /tmp/orvel-xvfb.XXXXXX)"
mkfifo "$XVFB_FIFO"
Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp 3>"$XVFB_FIFO" >/dev/null 2>&1 &
XVFB_PID=$!
CLEANUP+=("kill $XVFB_PID 2>/dev/null; wait $XVFB_PID 2>/dev/null")
read -r XVFB_DISPLAY <"$XVFB_FIFO" || { echo "$0: Xvfb did not start" >&2; exit 1; }
rm -f "$XVFB_FIFO"
export ORVEL_WINE_DISPLAY=":$XVFB_DISPLAY"
echo "X display $ORVEL_WINE_DISPLAY"
# One server and one set of Wine's services for every program of the run: each start of a
# Wine program then costs a fraction of a second instead of seconds. Its output goes nowhere:
# it outlives the commands that start it, and must not hold their pipes.
export WINEPREFIX="$PREFIX"
if wineserver -p >/dev/null 2>&1; then
    CLEANUP=("wineserver -k >/dev/null 2>&1" "${CLEANUP[@]}")
else
    echo "a Wine server already runs in $PREFIX; using it"
fi
# Wine's services start with the first program and inherit its standard error; they must not
# hold a test's pipe (the test would never see its end), so the first program is this one.
if ! "$ROOT/scripts/wine-run.sh" "$WIN/cli/orvel-cli.exe" --help >/dev/null 2>&1 </dev/null; then
    echo "$0: orvel-cli.exe does not start under Wine" >&2
    exit 1
fi

failed=0
stage "Windows tests under Wine (ctest in $WIN)"
ctest --test-dir "$WIN" --timeout 300 --output-on-failure || failed=1

stage "build the scenarios in $LINUX"
if [ ! -f "$LINUX/CMakeCache.txt" ]; then
    echo "$0: $LINUX is not a configured build tree" >&2
    exit 1
fi
has_scenarios() { grep -q '/wine_cli_tests\.dir$' "$LINUX/CMakeFiles/TargetDirectories.txt"; }
# A tree configured before tests/winecli existed learns of it by configuring again.
has_scenarios || locked cmake "$LINUX" >/dev/null
if ! has_scenarios; then
    echo "$0: $LINUX has no wine_cli_tests (a sanitizer build, or no simulators)" >&2
    exit 1
fi
if locked cmake --build "$LINUX" --target wine_cli_tests wine_window_tests; then
    stage "scenarios of $LINUX against $WIN under Wine (ctest -L wine)"
    ctest --test-dir "$LINUX" -L wine --timeout 600 --output-on-failure || failed=1
else
    failed=1
fi
stage_end
exit "$failed"
