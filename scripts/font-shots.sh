#!/usr/bin/env bash
# Pictures of the three dialogs with each face the install script provides, one face at a
# time, for checking captions by eye. Usage: scripts/font-shots.sh [OUT_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${ORVEL_BUILD_DIR:-build}
OUT=$(realpath -m "${1:-docs/fonts}")
cmake --build "$BUILD" --target dialog_fit_tests
for face in DejaVuSans LiberationSans NotoSans; do
    ORVEL_FIT="$face:1" ORVEL_FIT_SHOTS="$OUT" "$BUILD/tests/ui/dialog_fit_tests" --gtest_brief=1
done
echo "pictures in $OUT"
