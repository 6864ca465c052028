#!/usr/bin/env bash
# Installs every Debian 12 package that building, testing and running the utility need.
# Run as root (or through sudo). The Debian packages need debhelper, lintian, scdoc, pandoc
# and weasyprint (python3-munkres keeps weasyprint's fonttools from pulling a large numeric
# stack instead); their checks and the guide's pictures xdotool, desktop-file-utils, man-db
# and python3-pil. The tests of orvel-cli: python3-jsonschema checks its JSON against the
# schema in docs/, bash, zsh and fish run its completions. The Windows build: mingw-w64 (POSIX
# threads), Wine to run it (fonts-wine for the pictures of its window), zip and wixl for the
# zip file and the installer.
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends \
    build-essential g++ cmake ninja-build pkg-config \
    clang libclang-rt-14-dev clang-format \
    libgtest-dev libgmock-dev googletest \
    qt6-base-dev libgl-dev libglx-dev qt6-qpa-plugins \
    fonts-dejavu-core fonts-liberation fonts-noto-core xvfb xauth \
    libserialport-dev nlohmann-json3-dev \
    debhelper lintian scdoc pandoc weasyprint python3-munkres python3-pil \
    xdotool desktop-file-utils man-db \
    python3-jsonschema zsh fish \
    g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine wine64 fonts-wine zip wixl
