#!/usr/bin/env bash
# Installs the Debian packages as a technician would, proves what each of them brings, then
# removes them and checks that nothing of them is left.
#   scripts/check-packages.sh DEB_DIR
# DEB_DIR holds the four .deb files of scripts/package.sh. For a machine where the packages
# are not installed yet (CI, a test machine); needs root or sudo. Any failed check ends the
# run with the reason, after the packages have been removed again.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
DEBS="$(realpath "${1:?usage: check-packages.sh DEB_DIR}")"
PACKAGES=(orvel-updater orvel-simulators libvexcom1 libvexcom-dev)
GUIDE="/usr/share/orvel-updater/User Guide - TQR-VLX File Transfer Utility R1.13.pdf"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
started=$SECONDS

WORK="$(mktemp -d)"
XVFB_PID=""
installed=0
cleanup() {
    if [ -n "$XVFB_PID" ]; then kill "$XVFB_PID" 2>/dev/null || true; wait "$XVFB_PID" 2>/dev/null || true; fi
    if [ "$installed" = 1 ]; then
        $SUDO apt-get purge -y "${PACKAGES[@]}" > "$WORK/purge.log" 2>&1 || cat "$WORK/purge.log" >&2
    fi
    rm -rf "$WORK"
}
trap cleanup EXIT

check() { printf '  %-66s' "$*"; }
ok() { echo "ok"; }
fail() {
    echo "FAILED"
    echo "check-packages.sh: $*" >&2
    exit 1
}

for p in "${PACKAGES[@]}"; do
    if [ "$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null)" = installed ]; then
        echo "check-packages.sh: $p is installed already; remove it first" >&2
        exit 1
    fi
done

echo "packages in $DEBS"
check "apt-get install ./*.deb"
installed=1
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
    "$DEBS"/*.deb > "$WORK/install.log" 2>&1 || fail "install failed: $(tail -20 "$WORK/install.log")"
ok

# --- The command line, its manual page and a sample image -----------------------------------
check "orvel-cli --help"
help=$(orvel-cli --help) || fail "orvel-cli --help failed"
grep -q "outstation write-firmware" <<< "$help" || fail "the usage lacks the commands: $help"
ok
check "orvel-cli --version, its JSON Schema, the shell completions"
version=$(orvel-cli --version) || fail "orvel-cli --version failed"
case "$version" in "orvel-cli (TQR/VLX File Transfer Utility) "*) ;; *) fail "--version said: $version" ;; esac
[ -f /usr/share/orvel-updater/orvel-cli.schema.json ] || fail "no JSON Schema of orvel-cli --json"
for program in orvel-cli OrvelUpdater orvel-basesim orvel-outsim; do
    for file in "/usr/share/bash-completion/completions/$program" \
        "/usr/share/zsh/vendor-completions/_$program" \
        "/usr/share/fish/vendor_completions.d/$program.fish"; do
        [ -f "$file" ] || fail "no $file"
    done
done
# shellcheck disable=SC2016  # expanded by the inner bash
offered=$(bash --norc -c 'source /usr/share/bash-completion/completions/orvel-cli &&
    COMP_WORDS=(orvel-cli -p COM2 outstation "") && COMP_CWORD=4 && { _orvel_cli; } &&
    echo "${COMPREPLY[*]}"') || fail "bash completion of orvel-cli: $offered"
[ "$offered" = "read-versions write-firmware" ] || fail "bash completes \"outstation\" with: $offered"
ok
check "man orvel-cli, OrvelUpdater, orvel-basesim, orvel-outsim"
for page in orvel-cli OrvelUpdater orvel-basesim orvel-outsim; do
    text=$(MANPAGER=cat MANWIDTH=100 man "$page" 2>&1) || fail "man $page: $text"
    grep -q "EXIT STATUS" <<< "$text" || fail "man $page shows no EXIT STATUS: $text"
done
ok
check "orvel-cli validate on the sample images"
# Each sound sample with the version text it must carry: one for each station.
while read -r image expected; do
    version=$(orvel-cli validate "/usr/share/orvel-simulators/$image") ||
        fail "the sound sample $image was refused"
    [ "$version" = "$expected" ] || fail "$image's version reads \"$version\", not \"$expected\""
done <<'SAMPLES'
sample.zfw BS-FW 3.42 sample
outstation-dsp.zfw DSP-4.10
SAMPLES
if orvel-cli validate /usr/share/orvel-simulators/broken-checksum.zfw > "$WORK/broken.out" 2>&1; then
    fail "a broken sample passed: $(cat "$WORK/broken.out")"
fi
grep -q "Checksum" "$WORK/broken.out" || fail "a broken sample's message: $(cat "$WORK/broken.out")"
ok

# --- The link library, from C, through pkg-config and through CMake ---------------------------
check "a C program built with pkg-config --cflags --libs vexcom"
# shellcheck disable=SC2046  # pkg-config's words are separate arguments
cc -std=c11 -Wall -Wextra -Werror -o "$WORK/vexcom_peer" "$ROOT/packaging/check/vexcom_peer.c" \
    $(pkg-config --cflags --libs vexcom) 2> "$WORK/cc.log" || fail "$(cat "$WORK/cc.log")"
# Read whole first: grep -q ending the pipe early would fail it by SIGPIPE under pipefail.
libraries="$(ldd "$WORK/vexcom_peer")"
grep -Eq "libvexcom.so.1 => (/usr)?/lib/" <<<"$libraries" ||
    fail "the program does not load the installed library: $libraries"
"$WORK/vexcom_peer" > "$WORK/peer.out" 2>&1 || fail "$(cat "$WORK/peer.out")"
ok
echo "    $(cat "$WORK/peer.out")"
check "the same through find_package(vexcom) and vexcom::vexcom"
if ! { cmake -S "$ROOT/packaging/check/cmake-consumer" -B "$WORK/consumer" -G Ninja &&
    cmake --build "$WORK/consumer"; } > "$WORK/cmake.log" 2>&1; then
    fail "$(tail -20 "$WORK/cmake.log")"
fi
"$WORK/consumer/vexcom_peer" > "$WORK/peer2.out" 2>&1 || fail "$(cat "$WORK/peer2.out")"
ok

# --- The window, from its menu entry, finds and opens its guide -----------------------------
check "menu entry and icons"
entry=/usr/share/applications/orvel-updater.desktop
desktop-file-validate "$entry" > "$WORK/desktop.log" 2>&1 || fail "$(cat "$WORK/desktop.log")"
for size in 16 22 24 32 48 64 128 256; do
    [ -f "/usr/share/icons/hicolor/${size}x${size}/apps/orvel-updater.png" ] ||
        fail "no ${size}x${size} icon"
done
ok
check "Out Station action; --help, --version without display"
grep -q '^Exec=OrvelUpdater --out-station$' "$entry" || fail "no Out Station action in $entry"
for option in --help --version; do
    out="$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM /usr/bin/OrvelUpdater "$option" 2>&1)" ||
        fail "OrvelUpdater $option without a display: $out"
done
case "$out" in "OrvelUpdater (TQR/VLX File Transfer Utility) "*) ;; *) fail "--version said: $out" ;; esac
ok
check "the window starts offscreen from its installed path"
# It waits at its first question until it is ended: any end before that is a failure.
status=0
(cd "$WORK" && QT_QPA_PLATFORM=offscreen timeout 5 /usr/bin/OrvelUpdater) > "$WORK/offscreen.log" 2>&1 ||
    status=$?
[ "$status" = 124 ] || fail "it ended with status $status: $(cat "$WORK/offscreen.log")"
ok
check "the menu entry's window opens the guide on Yes (Xvfb)"
# The desktop's opener is replaced by one that notes what it was asked to open.
mkdir -p "$WORK/bin"
printf '#!/bin/sh\nprintf "%%s\\n" "$@" > %s/opened\n' "$WORK" > "$WORK/bin/xdg-open"
chmod +x "$WORK/bin/xdg-open"
mkfifo "$WORK/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$WORK/display" 2>"$WORK/xvfb.log" &
XVFB_PID=$!
read -r display < "$WORK/display" || fail "Xvfb did not start: $(cat "$WORK/xvfb.log")"
# The entry's own command: the first Exec line (the actions' come after it).
exec_line=$(sed -n '0,/^Exec=/s/^Exec=//p' "$entry")
(
    export DISPLAY=":$display" PATH="$WORK/bin:$PATH"
    unset QT_QPA_PLATFORM  # the test suite's offscreen setting
    cd "$WORK"
    # shellcheck disable=SC2086  # the Exec line's words are separate arguments
    exec $exec_line
) > "$WORK/window.log" 2>&1 &
window=$!
# Waits for the focus to rest on a window with the given name, $2 seconds at most.
wait_focus() {
    local i w
    for ((i = 0; i < $2 * 10; i++)); do
        w=$(DISPLAY=":$display" xdotool getwindowfocus 2>/dev/null || true)
        if [ -n "$w" ] && [ "$(DISPLAY=":$display" xdotool getwindowname "$w" 2>/dev/null)" = "$1" ]; then
            echo "$w"
            return 0
        fi
        sleep 0.1
    done
    return 1
}
question=$(wait_focus "TQR/VLX File Transfer Utility" 30) || fail "no question at start-up"
DISPLAY=":$display" xdotool key Return  # Yes
for ((i = 0; i < 100; i++)); do
    if [ -s "$WORK/opened" ]; then break; fi
    sleep 0.1
done
[ -s "$WORK/opened" ] || fail "nothing was opened after Yes: $(cat "$WORK/window.log")"
opened=$(cat "$WORK/opened")
[ "$opened" = "file://${GUIDE// /%20}" ] || [ "$opened" = "$GUIDE" ] ||
    fail "the window opened \"$opened\", not the installed guide"
[ "$(head -c 5 "$GUIDE")" = "%PDF-" ] || fail "the installed guide is no PDF"
# The port's message (no device on COM1 here), then Escape ends the window.
box=$(wait_focus "TQR/VLX File Transfer Utility" 30) || fail "no port message"
[ "$box" != "$question" ] || fail "the question stayed"
DISPLAY=":$display" xdotool key Return
sleep 0.5
main=$(DISPLAY=":$display" xdotool search --onlyvisible --name "TQR/VLX File Transfer Utility" | head -1)
DISPLAY=":$display" xdotool windowfocus "$main" key Escape
for ((i = 0; i < 100; i++)); do kill -0 "$window" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$window" 2>/dev/null; then
    kill "$window"
    fail "the window did not end on Escape"
fi
wait "$window" || fail "the window ended with status $?: $(cat "$WORK/window.log")"
ok
echo "    opened: $opened"

# --- Removal --------------------------------------------------------------------------------
check "apt-get purge, nothing left behind"
for p in "${PACKAGES[@]}"; do dpkg -L "$p"; done | sort -u > "$WORK/files"
$SUDO apt-get purge -y "${PACKAGES[@]}" > "$WORK/purge.log" 2>&1 ||
    fail "purge failed: $(tail -20 "$WORK/purge.log")"
installed=0
for p in "${PACKAGES[@]}"; do
    state=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
    [ -z "$state" ] || [ "$state" = not-installed ] || fail "$p is still $state"
done
left=""
while IFS= read -r f; do
    if [ -e "$f" ] && [ ! -d "$f" ]; then left="$left $f"; fi
done < "$WORK/files"
for d in /usr/share/orvel-updater /usr/share/orvel-simulators /usr/share/doc/orvel-updater \
    /usr/lib/*/cmake/vexcom; do
    if [ -e "$d" ]; then left="$left $d"; fi
done
[ -z "$left" ] || fail "left behind:$left"
ok
echo "check-packages.sh: all checks passed in $((SECONDS - started)) s"
