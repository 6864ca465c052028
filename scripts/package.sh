#!/usr/bin/env bash
# Builds the Debian packages orvel-updater, orvel-simulators, libvexcom1 and libvexcom-dev
# from a build tree with debhelper, then checks them with lintian (an error fails).
#   scripts/package.sh [BUILD_DIR [OUT_DIR]]
# BUILD_DIR: a tree made by scripts/build.sh, such as the plain tree of scripts/test.sh. It
#   is configured again for /usr and built for what only the packages hold (manual pages,
#   user guide, icons, samples); nothing else is compiled again. A new Release tree is made
#   when it does not exist. Default: build-package.
# OUT_DIR: where the .deb files go; default BUILD_DIR/packages (emptied first).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$(realpath -m "${1:-$ROOT/build-package}")"
OUT="$(realpath -m "${2:-$BUILD/packages}")"
started=$SECONDS

# The packages carry the project's version: the changelog's latest entry must agree.
project_version=$(sed -n 's/^project(OrvelUpdater VERSION \([0-9.]*\).*/\1/p' "$ROOT/CMakeLists.txt")
changelog_version=$(dpkg-parsechangelog -l "$ROOT/debian/changelog" -S Version)
if [ "$project_version" != "$changelog_version" ]; then
    echo "package.sh: debian/changelog ends at $changelog_version but the project is at" \
         "$project_version: add an entry to debian/changelog" >&2
    exit 1
fi

if [ ! -f "$BUILD/CMakeCache.txt" ]; then
    BUILD_TYPE=Release "$ROOT/scripts/build.sh" "$BUILD" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
        -DORVEL_BUILD_TESTS=OFF
fi

# debhelper works in the folder that holds debian/: a copy, so the sources stay clean.
WORK="$BUILD/debian-work"
rm -rf "$WORK" "$OUT"
mkdir -p "$WORK" "$OUT"
cp -r "$ROOT/debian" "$WORK/"
(cd "$WORK" && ORVEL_SOURCE_DIR="$ROOT" ORVEL_BUILD_DIR="$BUILD" ORVEL_DEB_DIR="$OUT" \
    DEB_RULES_REQUIRES_ROOT=no debian/rules binary)
built=$SECONDS

echo
for deb in "$OUT"/*.deb; do
    printf '%-48s %8s\n' "$(basename "$deb")" "$(du -h "$deb" | cut -f1)"
done
echo
lintian --fail-on error --display-level ">=warning" "$OUT"/*.deb
echo "package.sh: lintian found no error"
echo "package.sh: packages in $OUT ($((built - started)) s to build, $((SECONDS - built)) s lintian)"
