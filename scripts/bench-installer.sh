#!/usr/bin/env bash
# The installer tool against bsdtar on the same package, in the same run: peak memory and
# time for installing a package whose payload is 50 MB and 500 MB (BENCH_INSTALLER_SIZES,
# in MB), and packages of many small files: 20,000 of 4 KiB and 100,000 of 16 bytes
# (BENCH_INSTALLER_FILES, COUNTxBYTES). The baseline is bsdtar streaming the same work:
# reading the Payload member out of the xar archive and unpacking its gzip'd cpio onto disk
# (`bsdtar -xOf PKG Payload | bsdtar -xf - -C DIR`), then `sync -f DIR`, since bsdtar makes
# nothing durable and the tool does. Goals: peak memory at most 2x the baseline's on every
# case; time at most 1.0x on the 50 MB, 500 MB and 20,000-file cases. Last, the cost of
# depth: a payload of 1,500 and one of 6,000 nested folders (BENCH_INSTALLER_DEPTHS), the
# tool's time against itself (no bsdtar: it walks each path from the top, so it is no
# baseline here); linear growth is about 4x, the goal at most 6x.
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
files=${BENCH_INSTALLER_FILES:-20000x4096 100000x16}
depths=${BENCH_INSTALLER_DEPTHS:-1500 6000}
reps=${BENCH_INSTALLER_REPETITIONS:-3}
scratch=$(mktemp -d "$PWD/$build/bench-installer.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

python3 - "$build/bin/installer" "$scratch" "$reps" "$files" "$depths" $sizes <<'PY'
import os, random, shutil, statistics, subprocess, sys, time

installer, scratch, reps = sys.argv[1], sys.argv[2], int(sys.argv[3])
files = [tuple(int(n) for n in f.split("x")) for f in sys.argv[4].split()]
depths = [int(d) for d in sys.argv[5].split()]
sizes = [int(s) for s in sys.argv[6:]]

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
    return wrap(work, root)

def make_files_package(count, size):
    # `count` files of `size` bytes, 500 to a folder.
    work = os.path.join(scratch, "files%d" % count)
    root = os.path.join(work, "root", "Example.app")
    rnd = random.Random(count)
    for i in range(count):
        d = os.path.join(root, "Contents", "Resources", "set%04d" % (i // 500))
        if i % 500 == 0:
            os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "file%06d" % i), "wb") as f:
            f.write(bytes(rnd.getrandbits(8) for _ in range(min(size, 64))) * (size // 64 or 1) if size >= 64
                    else rnd.getrandbits(8 * size).to_bytes(size, "little"))
    return wrap(work, root)

def make_deep_package(depth):
    # An odc archive of `depth` nested folders "d" with one file at the bottom, written
    # here: such paths are too long for find and cpio.
    work = os.path.join(scratch, "deep%d" % depth)
    flat = os.path.join(work, "flat")
    os.makedirs(flat)
    out = bytearray()
    def entry(name, mode, data=b""):
        out.extend(b"070707%06o%06o%06o%06o%06o%06o%06o%011o%06o%011o" %
                   (1, len(out) % 0o777777, mode, 0, 0, 1, 0, 0, len(name) + 1, len(data)))
        out.extend(name + b"\0" + data)
    name = b""
    for i in range(depth):
        name += b"/d" if i else b"d"
        entry(name, 0o40755)
    entry(name + b"/bottom", 0o100644, b"deep\n")
    entry(b"TRAILER!!!", 0)
    with open(os.path.join(flat, "Payload"), "wb") as f:
        f.write(out)
    with open(os.path.join(flat, "PackageInfo"), "w") as f:
        f.write('<pkg-info identifier="com.example.deep" install-location="/opt/Bench"/>\n')
    pkg = os.path.join(work, "Bench.pkg")
    subprocess.run(["bsdtar", "--format", "xar", "-cf", pkg, "PackageInfo", "Payload"], cwd=flat, check=True)
    return pkg

def wrap(work, root):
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
        subprocess.run(["rm", "-rf", target], check=True)
        os.makedirs(target)
        w, c, m = measure(make_argv(target))
        walls.append(w); cpus.append(c); rss.append(m)
    subprocess.run(["rm", "-rf", os.path.join(scratch, "target")], check=True)
    return statistics.median(walls), statistics.median(cpus), max(rss)

rows = []
failed = False
cases = [("%d MB payload" % mb, lambda mb=mb: make_package(mb), 1.0) for mb in sizes]
cases += [("%d files of %d bytes" % (n, b), lambda n=n, b=b: make_files_package(n, b),
           1.0 if n <= 20000 else None) for n, b in files]
for label, make, time_goal in cases:
    pkg = make()
    base = run("bsdtar", lambda t: ["/bin/sh", "-c", 'mkdir -p "$2/opt/Bench" && bsdtar -xOf "$1" Payload | bsdtar -xf - -C "$2/opt/Bench" && sync -f "$2/opt/Bench"', "sh", pkg, t])
    tool = run("installer", lambda t: [installer, "-pkg", pkg, "-target", t])
    print("--- %s (package %.1f MB), medians of %d runs" % (label, os.path.getsize(pkg) / 1e6, reps))
    for name, (w, c, m) in (("bsdtar + sync", base), ("installer", tool)):
        print("  %-16s wall %6.2f s  cpu %6.2f s  peak RSS %7.1f MiB" % (name, w, c, m))
    for what, r, goal in (("peak memory / bsdtar's", tool[2] / base[2], 2.0),
                          ("wall time / bsdtar's", tool[0] / base[0], time_goal),
                          ("cpu time / bsdtar's", tool[1] / base[1], None)):
        ok = "" if goal is None else "  goal <= %.1f: %s" % (goal, "met" if r <= goal else "MISSED")
        failed |= "MISSED" in ok
        print("  %-24s %5.2f%s" % (what, r, ok))
    shutil.rmtree(os.path.dirname(pkg))
deep = []
for depth in depths:
    pkg = make_deep_package(depth)
    deep.append((depth, run("installer", lambda t: [installer, "-pkg", pkg, "-target", t])))
    shutil.rmtree(os.path.dirname(pkg))
    print("--- %d nested folders, medians of %d runs" % (depth, reps))
    print("  %-16s wall %6.2f s  cpu %6.2f s  peak RSS %7.1f MiB" % (("installer",) + deep[-1][1]))
if len(deep) == 2:
    (d1, t1), (d2, t2) = deep
    r = t2[0] / t1[0]
    ok = r <= 6.0 * d2 / d1 / 4
    failed |= not ok
    print("  wall time %d / %d levels  %5.2f  (linear: %.1f)  goal <= %.1f: %s" %
          (d2, d1, r, d2 / d1, 6.0 * d2 / d1 / 4, "met" if ok else "MISSED"))
sys.exit(1 if failed else 0)
PY
