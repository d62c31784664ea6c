#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the plain build, then the whole
# suite under ASan + UBSan, then the concurrency tests under TSan, then each fuzzer briefly.
# Under sudo every build folder stays the invoking account's.
#   bash scripts/test.sh    (FUZZ_SECONDS: each fuzzer's time, default 30)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/owner.sh
case ${1:-} in -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;; esac
bash scripts/install-deps.sh

jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"
# strict_string_checks stays off: libxkbcommon-x11 hands strndup buffers without a NUL.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

step() { printf '\n=== %s ===\n' "$*"; }

# Every ctest run is kept in a log of its own, so the last line can count them all.
logs=$(mktemp -d)
hand_back_at_exit "$PWD/build" "$PWD/build-asan" "$PWD/build-tsan" "$PWD/build-fuzz"
trap 'rm -rf "$logs"; hand_back' EXIT
# Qt programs the tests start (test discovery included) get a runtime folder of this run's
# own, removed at the end, instead of leaving /tmp/runtime-<user> behind.
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  export XDG_RUNTIME_DIR=$logs/runtime
  mkdir -m 0700 "$XDG_RUNTIME_DIR"
fi
run_ctest() {
  local name=$1
  shift
  ctest "$@" 2>&1 | tee "$logs/$name.log"
}

step "build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSW_WERROR=ON >/dev/null
cmake --build build -j "$jobs"
step "tests"
run_ctest plain --test-dir build --output-on-failure -j "$jobs"

step "build (ASan + UBSan)"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DSW_SANITIZE=address -DSW_BUILD_BENCH=OFF \
  -DSW_WERROR=ON >/dev/null
cmake --build build-asan -j "$jobs"
step "tests (ASan + UBSan)"
run_ctest asan --test-dir build-asan --output-on-failure -j "$jobs"

step "build (TSan)"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DSW_SANITIZE=thread -DSW_BUILD_BENCH=OFF \
  -DSW_BUILD_GUI=OFF -DSW_WERROR=ON >/dev/null
cmake --build build-tsan -j "$jobs"
step "tests (TSan)"
run_ctest tsan --test-dir build-tsan --output-on-failure -j "$jobs" -L tsan

step "fuzzers"
SW_WERROR=ON bash scripts/fuzz.sh "${FUZZ_SECONDS:-30}"

# One closing line for the whole run: every test case of the three suites and each fuzzer.
fuzzers=$(bash scripts/fuzz.sh --list | wc -w)
total=$(cat "$logs"/*.log |
  awk '/tests passed, 0 tests failed out of/ { n += $NF } END { print n + 0 }')
skipped=$(cat "$logs"/*.log | grep -c '(Skipped)$' || true)
printf '\nsummary: %d passed, 0 failed, %d skipped\n' "$((total - skipped + fuzzers))" "$skipped"
