#!/usr/bin/env bash
# Builds the benchmarks (Release) and runs each against its baseline in the same run
# (interleaved repetitions), then prints every ratio of medians with its goal and exits
# non-zero when a goal is missed: MD5 and RC4 throughput against OpenSSL's, the exported text
# cipher against a plain peer, an identifier request against one direct run of the profiler.
set -euo pipefail
case ${1:-} in -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;; esac
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DSW_BUILD_GUI=OFF -DSW_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench -j 6 --target bench_md5 bench_rc4 bench_cipher bench_machineid system_profiler
out=build-bench/results
mkdir -p "$out"
reps=${BENCH_REPETITIONS:-7}
# A profiler run varies more from one start to the next: more repetitions for that one.
profiler_reps=${BENCH_PROFILER_REPETITIONS:-15}
for b in md5 rc4 cipher machineid; do
  echo "--- bench_$b"
  r=$reps
  [ "$b" = machineid ] && r=$profiler_reps
  "build-bench/bin/bench_$b" --benchmark_repetitions="$r" --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true --benchmark_out="$out/$b.json" --benchmark_out_format=json \
    | grep -E '_median|^Benchmark|^---' || true
done
status=0
python3 scripts/lib/bench-ratios.py "$out" || status=1

# The installer tool against bsdtar on the same packages (50 MB and 500 MB payloads).
echo
echo "--- installer"
cmake --build build-bench -j 6 --target installer >/dev/null
bash scripts/bench-installer.sh build-bench || status=1
exit "$status"
