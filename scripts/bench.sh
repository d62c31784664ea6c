#!/usr/bin/env bash
# Builds the benchmarks (Release) and runs each against its baseline in the same run, then
# prints the ratios: MD5 and RC4 throughput against OpenSSL's, an identifier request against
# one bare run of the profiler.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DSW_BUILD_GUI=OFF -DSW_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench -j "$(nproc)" --target bench_md5 bench_rc4 bench_machineid system_profiler
out=build-bench/results
mkdir -p "$out"
reps=${BENCH_REPETITIONS:-7}
for b in md5 rc4 machineid; do
  echo "--- bench_$b"
  "build-bench/bin/bench_$b" --benchmark_repetitions="$reps" --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true --benchmark_out="$out/$b.json" --benchmark_out_format=json \
    | grep -E '_median|^Benchmark|^---' || true
done
python3 - "$out" <<'PY'
import json, sys, os
out = sys.argv[1]
def medians(name):
    data = json.load(open(os.path.join(out, name + ".json")))
    return {b["run_name"].replace("/real_time", ""): b["real_time"] for b in data["benchmarks"] if b.get("aggregate_name") == "median"}
md5, rc4, mid = medians("md5"), medians("rc4"), medians("machineid")
rows = []
for size, label in ((64, "64 B"), (1024, "1 KiB"), (16384, "16 KiB"), (1048576, "1 MiB")):
    rows.append((f"MD5 {label}: MD5Update / OpenSSL MD5 throughput",
                 md5[f"BM_OpenSSLMD5/{size}"] / md5[f"BM_MachineidMD5/{size}"], 0.95 if size == 16384 else None, ">="))
for size, label in ((1024, "1 KiB"), (16384, "16 KiB")):
    rows.append((f"RC4 {label}: RC4 / OpenSSL RC4 throughput",
                 rc4[f"BM_OpenSslRC4/{size}"] / rc4[f"BM_SetupkitRC4/{size}"], 0.9, ">="))
rows.append(("PASSGetID time / one profiler run", mid["BM_PASSGetID"] / mid["BM_ProfilerRun"], 1.1, "<="))
print("\nratio (medians of the same run)")
failed = False
for what, r, goal, op in rows:
    ok = "" if goal is None else ("  goal %s %.2f: %s" % (op, goal, "met" if (r >= goal if op == ">=" else r <= goal) else "MISSED"))
    failed |= "MISSED" in ok
    print(f"  {what:55s} {r:5.2f}{ok}")
sys.exit(1 if failed else 0)
PY

# The installer tool against bsdtar on the same packages (50 MB and 500 MB payloads).
echo
echo "--- installer"
cmake --build build-bench -j 6 --target installer >/dev/null
bash scripts/bench-installer.sh build-bench
