#!/usr/bin/env bash
# The installer tool against bsdtar on the same package, in the same run: peak memory and
# time for installing a package whose payload is 50 MB and 500 MB (BENCH_INSTALLER_SIZES,
# in MB). The baseline is bsdtar streaming the same work: reading the Payload member out of
# the xar archive and unpacking its gzip'd cpio onto disk (`bsdtar -xOf PKG Payload |
# bsdtar -xf - -C DIR`). Goals: peak memory at most 2x, time at most 1.2x the baseline's.
#   bash scripts/bench-installer.sh [BUILD_DIR]    (BUILD_DIR must hold bin/installer)
set -euo pipefail
case ${1:-} in -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;; esac
cd "$(dirname "$0")/.."
build=${1:-build-bench}
if [ ! -x "$build/bin/installer" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DSW_BUILD_GUI=OFF -DSW_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" -j 6 --target installer
fi
sizes=${BENCH_INSTALLER_SIZES:-50 500}
reps=${BENCH_INSTALLER_REPETITIONS:-3}
scratch=$(mktemp -d "$PWD/$build/bench-installer.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

python3 - "$build/bin/installer" "$scratch" "$reps" $sizes <<'PY'
import os, random, shutil, statistics, subprocess, sys, time

installer, scratch, reps = sys.argv[1], sys.argv[2], int(sys.argv[3])
sizes = [int(s) for s in sys.argv[4:]]

def make_package(mb):
    # Files of 1 MiB: a third random bytes, two thirds compressible text, in nested folders.
    work = os.path.join(scratch, "pkg%d" % mb)
    root = os.path.join(work, "root", "Example.app")
    rnd = random.Random(mb)
    for i in range(mb):
        d = os.path.join(root, "Contents", "Resources", "set%02d" % (i % 16))
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "file%04d.bin" % i), "wb") as f:
            if i % 3 == 0:
                f.write(os.urandom(1 << 20))
            else:
                words = [("%08x" % rnd.getrandbits(32)) for _ in range(4096)]
                text = (" ".join(words) + "\n").encode()
                f.write((text * (((1 << 20) // len(text)) + 1))[: 1 << 20])
    pkg = os.path.join(work, "Bench.pkg")
    subprocess.run(["sh", "demo/package/make-package.sh", root, "-", "com.example.bench", "1.0",
                    "/opt/Bench", os.path.join(work, "package-work"), pkg], check=True)
    shutil.rmtree(os.path.join(work, "root"))
    shutil.rmtree(os.path.join(work, "package-work"))
    return pkg

def measure(argv):
    # GNU time's own small process forks the command, so the peak it reports is the
    # command's (for a shell, the largest of the pipeline it waited for).
    report = os.path.join(scratch, "time.txt")
    start = time.monotonic()
    subprocess.run(["/usr/bin/time", "-o", report, "-f", "%U %S %M"] + argv, check=True,
                   stdout=subprocess.DEVNULL)
    wall = time.monotonic() - start
    user, system, kib = open(report).read().split()[-3:]
    return wall, float(user) + float(system), int(kib) / 1024.0

def run(label, make_argv):
    walls, cpus, rss = [], [], []
    for _ in range(reps):
        target = os.path.join(scratch, "target")
        shutil.rmtree(target, ignore_errors=True)
        os.makedirs(target)
        w, c, m = measure(make_argv(target))
        walls.append(w); cpus.append(c); rss.append(m)
    shutil.rmtree(os.path.join(scratch, "target"), ignore_errors=True)
    return statistics.median(walls), statistics.median(cpus), max(rss)

rows = []
failed = False
for mb in sizes:
    pkg = make_package(mb)
    base = run("bsdtar", lambda t: ["/bin/sh", "-c", 'mkdir -p "$2/opt/Bench" && bsdtar -xOf "$1" Payload | bsdtar -xf - -C "$2/opt/Bench"', "sh", pkg, t])
    tool = run("installer", lambda t: [installer, "-pkg", pkg, "-target", t])
    print("--- %d MB payload (package %.1f MB), medians of %d runs" % (mb, os.path.getsize(pkg) / 1e6, reps))
    for name, (w, c, m) in (("bsdtar pipeline", base), ("installer", tool)):
        print("  %-16s wall %6.2f s  cpu %6.2f s  peak RSS %7.1f MiB" % (name, w, c, m))
    for what, r, goal in (("peak memory / bsdtar's", tool[2] / base[2], 2.0),
                          ("wall time / bsdtar's", tool[0] / base[0], 1.2),
                          ("cpu time / bsdtar's", tool[1] / base[1], None)):
        ok = "" if goal is None else "  goal <= %.1f: %s" % (goal, "met" if r <= goal else "MISSED")
        failed |= "MISSED" in ok
        print("  %-24s %5.2f%s" % (what, r, ok))
    shutil.rmtree(os.path.dirname(pkg))
sys.exit(1 if failed else 0)
PY
