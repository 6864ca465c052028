#!/usr/bin/env bash
# Installs what is needed, builds the utility and runs the whole test suite: a plain build,
# then AddressSanitizer + UndefinedBehaviorSanitizer, ThreadSanitizer for the engine, and
# a short run of every fuzz target; the Debian packages are built from the plain tree,
# installed, checked and removed again. Set ORVEL_SKIP_INSTALL=1 to skip the package install.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
OUT="${ORVEL_BUILD_ROOT:-$ROOT/build-test}"
FUZZ_SECONDS="${ORVEL_FUZZ_SECONDS:-10}"
export QT_QPA_PLATFORM=offscreen
export CTEST_OUTPUT_ON_FAILURE=1

if [ "${ORVEL_SKIP_INSTALL:-0}" != "1" ]; then
    "$ROOT/scripts/install-deps.sh"
fi

step() { printf '\n==== %s ====\n' "$*"; }

# Full debug information doubles the compile time of this code base; the plain build does
# without it and the sanitizer builds keep line tables, which is what their reports need.
LINES_ONLY=(-DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" -DCMAKE_C_FLAGS_DEBUG="-O0 -g1")

step "plain build and tests"
BUILD_TYPE=Release "$ROOT/scripts/build.sh" "$OUT/plain" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG"
ctest --test-dir "$OUT/plain" -j2 --timeout 300

step "Debian packages from the plain tree: build, lintian, install, check, remove"
"$ROOT/scripts/package.sh" "$OUT/plain" "$OUT/packages"
"$ROOT/scripts/check-packages.sh" "$OUT/packages"

step "AddressSanitizer + UndefinedBehaviorSanitizer"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export LSAN_OPTIONS="suppressions=$ROOT/scripts/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
BUILD_TYPE=Debug "$ROOT/scripts/build.sh" "$OUT/asan" "${LINES_ONLY[@]}" \
    -DORVEL_SANITIZE="address;undefined"
ctest --test-dir "$OUT/asan" -j2 --timeout 600 -LE benchmark

step "ThreadSanitizer (engine, no window)"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
BUILD_TYPE=Debug "$ROOT/scripts/build.sh" "$OUT/tsan" "${LINES_ONLY[@]}" \
    -DORVEL_SANITIZE=thread -DORVEL_BUILD_UI=OFF
ctest --test-dir "$OUT/tsan" -j2 --timeout 600 -LE benchmark

step "fuzz targets (${FUZZ_SECONDS}s each, ASan + UBSan)"
CC=clang CXX=clang++ BUILD_TYPE=Debug "$ROOT/scripts/build.sh" "$OUT/fuzz" "${LINES_ONLY[@]}" \
    -DORVEL_FUZZ=ON -DORVEL_BUILD_UI=OFF -DORVEL_BUILD_TESTS=OFF \
    -DORVEL_SANITIZE="address;undefined"
fuzzers=$(find "$OUT/fuzz/fuzz" -type f -name '*_fuzz' -perm -u+x 2>/dev/null | sort)
passed=0
failed=0
for f in $fuzzers; do
    corpus="$OUT/fuzz/corpus/$(basename "$f")"
    mkdir -p "$corpus"
    # Starts from the kept seeds, read only: new inputs go to the first folder.
    seeds=()
    [ -d "$ROOT/fuzz/corpus/$(basename "$f")" ] && seeds=("$ROOT/fuzz/corpus/$(basename "$f")")
    if "$f" -max_total_time="$FUZZ_SECONDS" -print_final_stats=0 -dict="$ROOT/fuzz/protocol.dict" \
        "$corpus" "${seeds[@]}" > "$OUT/fuzz/$(basename "$f").log" 2>&1; then
        echo "fuzz $(basename "$f"): ok"
        passed=$((passed + 1))
    else
        echo "fuzz $(basename "$f"): FAILED"; tail -40 "$OUT/fuzz/$(basename "$f").log"
        failed=$((failed + 1))
    fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
step "all test stages passed"
