#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time.
#   bash scripts/fuzz.sh [SECONDS]      (default 30; any crash or missing target fails)
#   bash scripts/fuzz.sh --list         the targets it runs, one a line
# SW_WERROR=ON in the environment turns warnings into errors (the test command sets it).
set -euo pipefail
case ${1:-} in -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;; esac
cd "$(dirname "$0")/.."
# Every target fuzz/CMakeLists.txt defines; one that was not built fails the run.
expected=(hex_fuzz pkg_fuzz plist_fuzz plist_nesting_fuzz profiler_fuzz script_fuzz)
if [ "${1:-}" = --list ]; then
  printf '%s\n' "${expected[@]}"
  exit 0
fi
seconds=${1:-30}
jobs=$(nproc)
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSW_SANITIZE=fuzzer -DSW_BUILD_FUZZERS=ON -DSW_BUILD_GUI=OFF -DSW_BUILD_BENCH=OFF \
  -DSW_BUILD_TESTS=OFF -DSW_WERROR="${SW_WERROR:-OFF}" >/dev/null
cmake --build build-fuzz -j "$jobs" --target "${expected[@]}"
for name in "${expected[@]}"; do
  [ -x "build-fuzz/bin/$name" ] || { echo "fuzz target $name was not built"; exit 1; }
done
for name in "${expected[@]}"; do
  t="build-fuzz/bin/$name"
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
