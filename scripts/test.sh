#!/usr/bin/env bash
# Installs what is needed, builds the utility and runs the whole test suite: a plain build,
# then AddressSanitizer + UndefinedBehaviorSanitizer, ThreadSanitizer for the engine, and
# a short run of every fuzz target; the Debian packages are built from the plain tree,
# installed, checked and removed again; the Windows build is cross-compiled and its tests and
# scenarios run under Wine. Set ORVEL_SKIP_INSTALL=1 to skip the package install.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
OUT="${ORVEL_BUILD_ROOT:-$ROOT/build-test}"
FUZZ_SECONDS="${ORVEL_FUZZ_SECONDS:-10}"
export QT_QPA_PLATFORM=offscreen
export CTEST_OUTPUT_ON_FAILURE=1

if [ "${ORVEL_SKIP_INSTALL:-0}" != "1" ]; then
    "$ROOT/scripts/install-deps.sh"
fi

START=$SECONDS
step() { printf '\n==== %s (at %d s) ====\n' "$*" $((SECONDS - START)); }
# The tests mostly wait on pseudo-terminals and simulated time-outs, not on the processor:
# more of them at once than there are cores shortens the run.
JOBS="${ORVEL_TEST_JOBS:-4}"

# Full debug information doubles the compile time of this code base; the plain build does
# without it and the sanitizer builds keep line tables, which is what their reports need.
# They leave the benchmarks out, and build with clang, which compiles instrumented code in
# about half gcc's time; the plain build stays with gcc, so both compilers see the code.
SANITIZER_BUILD=(-DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" -DCMAKE_C_FLAGS_DEBUG="-O0 -g1"
                 -DORVEL_BUILD_BENCHMARKS=OFF)

step "plain build and tests"
BUILD_TYPE=Release "$ROOT/scripts/build.sh" "$OUT/plain" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG"
ctest --test-dir "$OUT/plain" -j"$JOBS" --timeout 300

step "Debian packages from the plain tree: build, lintian, install, check, remove"
"$ROOT/scripts/package.sh" "$OUT/plain" "$OUT/packages"
"$ROOT/scripts/check-packages.sh" "$OUT/packages"

step "AddressSanitizer + UndefinedBehaviorSanitizer"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export LSAN_OPTIONS="suppressions=$ROOT/scripts/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
CC=clang CXX=clang++ BUILD_TYPE=Debug "$ROOT/scripts/build.sh" "$OUT/asan" "${SANITIZER_BUILD[@]}" \
    -DORVEL_SANITIZE="address;undefined"
ctest --test-dir "$OUT/asan" -j"$JOBS" --timeout 600 -LE benchmark

step "ThreadSanitizer (engine, no window)"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
CC=clang CXX=clang++ BUILD_TYPE=Debug "$ROOT/scripts/build.sh" "$OUT/tsan" "${SANITIZER_BUILD[@]}" \
    -DORVEL_SANITIZE=thread -DORVEL_BUILD_UI=OFF
ctest --test-dir "$OUT/tsan" -j"$JOBS" --timeout 600 -LE benchmark

step "fuzz targets (${FUZZ_SECONDS}s each, ASan + UBSan)"
CC=clang CXX=clang++ BUILD_TYPE=Debug "$ROOT/scripts/build.sh" "$OUT/fuzz" "${SANITIZER_BUILD[@]}" \
    -DORVEL_FUZZ=ON -DORVEL_BUILD_UI=OFF -DORVEL_BUILD_TESTS=OFF \
    -DORVEL_SANITIZE="address;undefined"
fuzzers=$(find "$OUT/fuzz/fuzz" -type f -name '*_fuzz' -perm -u+x 2>/dev/null | sort)
# One fuzzer per core: each runs for its fixed time, so two at once halve the stage.
fuzz_one() {
    local f="$1" name corpus seeds=()
    name=$(basename "$f")
    corpus="$OUT/fuzz/corpus/$name"
    mkdir -p "$corpus"
    # Starts from the kept seeds, read only: new inputs go to the first folder.
    [ -d "$ROOT/fuzz/corpus/$name" ] && seeds=("$ROOT/fuzz/corpus/$name")
    if "$f" -max_total_time="$FUZZ_SECONDS" -print_final_stats=0 -dict="$ROOT/fuzz/protocol.dict" \
        "$corpus" "${seeds[@]}" > "$OUT/fuzz/$name.log" 2>&1; then
        echo "fuzz $name: ok"
    else
        echo "fuzz $name: FAILED"; tail -40 "$OUT/fuzz/$name.log"
        return 1
    fi
}
passed=0
failed=0
set -- $fuzzers
while [ $# -gt 0 ]; do
    pids=()
    for _ in 1 2; do
        [ $# -gt 0 ] || break
        fuzz_one "$1" & pids+=($!)
        shift
    done
    for pid in "${pids[@]}"; do
        if wait "$pid"; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
    done
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]

step "Windows: cross build, its tests and the scenarios under Wine"
"$ROOT/scripts/build-windows.sh" "$OUT/windows" --test "$OUT/plain"
step "all test stages passed"
