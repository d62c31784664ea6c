#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the plain build, then the whole
# suite under ASan + UBSan, then the concurrency tests under TSan, then each fuzzer briefly.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"
# strict_string_checks stays off: libxkbcommon-x11 hands strndup buffers without a NUL.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

step() { printf '\n=== %s ===\n' "$*"; }

step "build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSW_WERROR=ON >/dev/null
cmake --build build -j "$jobs"
step "tests"
ctest --test-dir build --output-on-failure -j "$jobs"

step "build (ASan + UBSan)"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DSW_SANITIZE=address -DSW_BUILD_BENCH=OFF \
  -DSW_WERROR=ON >/dev/null
cmake --build build-asan -j "$jobs"
step "tests (ASan + UBSan)"
ctest --test-dir build-asan --output-on-failure -j "$jobs"

step "build (TSan)"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DSW_SANITIZE=thread -DSW_BUILD_BENCH=OFF \
  -DSW_BUILD_GUI=OFF -DSW_WERROR=ON >/dev/null
cmake --build build-tsan -j "$jobs"
step "tests (TSan)"
ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L tsan

step "fuzzers"
SW_WERROR=ON bash scripts/fuzz.sh "${FUZZ_SECONDS:-30}"
