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
python3 - "$out" <<'PY' || status=1
import json, sys, os
out = sys.argv[1]
# The computing benchmarks compare the calling thread's CPU time (steadier on a shared machine);
# the identifier request waits for a child process, so it compares wall-clock time.
def medians(name, field):
    data = json.load(open(os.path.join(out, name + ".json")))
    for b in data["benchmarks"]:
        if b.get("error_occurred"):
            sys.exit(f"{name}: {b['run_name']}: {b.get('error_message')}")
    return {b["run_name"].replace("/real_time", ""): b[field]
            for b in data["benchmarks"] if b.get("aggregate_name") == "median"}
md5, rc4, cipher = (medians(n, "cpu_time") for n in ("md5", "rc4", "cipher"))
mid = medians("machineid", "real_time")
sizes = {64: "64 B", 1024: "1 KiB", 16384: "16 KiB", 1048576: "1 MiB"}
rows = []  # (what, ratio, goal, "<=" or ">=")
# MD5 and RC4 are to stay at 1.0x OpenSSL's throughput, a figure to one decimal: a median ratio
# that reads 1.0 at that precision (0.95 and above) meets it.
PAR = 0.95
for size in (64, 1024, 16384, 1048576):
    rows.append((f"MD5 {sizes[size]}: MD5Update / OpenSSL MD5 throughput",
                 md5[f"BM_OpenSSLMD5/{size}"] / md5[f"BM_MachineidMD5/{size}"], PAR, ">="))
for size in (1024, 16384):
    rows.append((f"RC4 {sizes[size]}: RC4 / OpenSSL RC4 throughput",
                 rc4[f"BM_OpenSslRC4/{size}"] / rc4[f"BM_SetupkitRC4/{size}"], PAR, ">="))
for fn, peer in (("EncryptWStringRC4", "PeerEncrypt"), ("DecryptWStringRC4", "PeerDecrypt")):
    for size in (1024, 16384, 1048576):
        rows.append((f"{fn} {sizes[size]}: time / plain peer",
                     cipher[f"BM_{fn}/{size}"] / cipher[f"BM_{peer}/{size}"], 1.3, "<="))
    # Flat cost per character: the time per byte at 1 MiB against that at 1 KiB (work that grew
    # with the input, as a quadratic copy does, shows as a ratio far above 1).
    per = lambda s: cipher[f"BM_{fn}/{s}"] / s
    rows.append((f"{fn}: time per byte, 1 MiB / 1 KiB", per(1048576) / per(1024), 1.3, "<="))
rows.append(("PASSGetID time / one direct profiler run", mid["BM_PASSGetID"] / mid["BM_ProfilerRun"], 1.1, "<="))
print("\nratio (medians of the same run)")
failed = False
for what, r, goal, op in rows:
    note = ""
    if goal is not None:
        met = r >= goal if op == ">=" else r <= goal
        failed |= not met
        note = "  goal %s %.2f: %s" % (op, goal, "met" if met else "MISSED")
    print(f"  {what:55s} {r:5.2f}{note}")
sys.exit(1 if failed else 0)
PY

# The installer tool against bsdtar on the same packages (50 MB and 500 MB payloads).
echo
echo "--- installer"
cmake --build build-bench -j 6 --target installer >/dev/null
bash scripts/bench-installer.sh build-bench || status=1
exit "$status"
