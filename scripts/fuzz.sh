#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time.
#   bash scripts/fuzz.sh [SECONDS]      (default 30; any crash fails)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
jobs=$(nproc)
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSW_SANITIZE=fuzzer -DSW_BUILD_FUZZERS=ON -DSW_BUILD_GUI=OFF -DSW_BUILD_BENCH=OFF \
  -DSW_BUILD_TESTS=OFF >/dev/null
cmake --build build-fuzz -j "$jobs"
targets=$(ls build-fuzz/bin/*_fuzz 2>/dev/null || true)
[ -n "$targets" ] || { echo "no fuzz targets"; exit 0; }
for t in $targets; do
  name=$(basename "$t")
  corpus="build-fuzz/corpus/$name"
  mkdir -p "$corpus"
  seeds="fuzz/seeds/$name"
  echo "--- $name ($seconds s)"
  args=()
  # The nesting check needs inputs large enough to carry deep nesting.
  [ "$name" = plist_nesting_fuzz ] && args+=(-max_len=1048576)
  args+=("$corpus")
  [ -d "$seeds" ] && args+=("$seeds")
  ASAN_OPTIONS=detect_leaks=1 "$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=0 "${args[@]}" 2>"build-fuzz/$name.log" || {
      tail -n 60 "build-fuzz/$name.log"; echo "fuzzer $name failed"; exit 1; }
  grep -E '^#[0-9]+.*DONE' "build-fuzz/$name.log" | tail -n 1 || true
done
