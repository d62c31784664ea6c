#!/usr/bin/env python3
"""The installer tool against bsdtar on the same packages (scripts/bench-installer.sh says
what it measures and its goals); run from the source folder, as that script does.

  python3 scripts/lib/bench-installer.py INSTALLER SCRATCH REPS FILES DEPTHS SIZE...
"""

import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
import swtest  # noqa: E402  (the signing keys)

ap = argparse.ArgumentParser(description=__doc__)
ap.add_argument("installer", help="the installer tool to time")
ap.add_argument("scratch", help="a scratch folder for the packages and their targets")
ap.add_argument("reps", type=int, help="repetitions of each case (medians)")
ap.add_argument("files", help='the many-files cases, "COUNTxBYTES ..."')
ap.add_argument("depths", help='the nested-folder cases, "DEPTH ..."')
ap.add_argument("sizes", nargs="+", type=int, help="the payload sizes, in MB")
args = ap.parse_args()
installer, scratch, reps = args.installer, args.scratch, args.reps
files = [tuple(int(n) for n in f.split("x")) for f in args.files.split()]
depths = [int(d) for d in args.depths.split()]
sizes = args.sizes

# A CA and a signer it certified, for the signed cases.
ca, (signer_key, signer_cert) = swtest.make_signer(os.path.join(scratch, "keys"))
signing = ["--sign", signer_key, "--certificate", signer_cert]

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
    return wrap(work, root, signed=True)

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

def wrap(work, root, signed=False):
    pkg = os.path.join(work, "Bench.pkg")
    for out, extra in ((pkg, []),) + (((os.path.join(work, "Signed.pkg"), signing),) if signed else ()):
        subprocess.run(["sh", "demo/package/make-package.sh", root, "-", "com.example.bench", "1.0",
                        "/opt/Bench", os.path.join(work, "package-work"), out] + extra, check=True)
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
    signed = os.path.join(os.path.dirname(pkg), "Signed.pkg")
    if os.path.exists(signed):
        anchored = ["-trust-anchor", ca, "-require-signature"]
        # The two in turn, so that the machine's load falls on both alike.
        plain_runs, signed_runs = [], []
        for _ in range(2):
            plain_runs.append(run("installer", lambda t: [installer, "-pkg", pkg, "-target", t]))
            signed_runs.append(run("installer", lambda t: [installer, "-pkg", signed, "-target", t] + anchored))
        p = min(plain_runs, key=lambda r: r[0])
        q = min(signed_runs, key=lambda r: r[0])
        r = q[0] / p[0]
        # The goal is the large install's; a small one's wall time is mostly the two syncs,
        # which the machine's other writers make vary by more than the check costs.
        goal = 1.05 if os.path.getsize(pkg) >= 100e6 else None
        failed |= goal is not None and r > goal
        print("--- %s signed against unsigned, best of 2 x %d-run medians" % (label, reps))
        for name, (w, c, m) in (("unsigned", p), ("signed", q)):
            print("  %-16s wall %6.2f s  cpu %6.2f s  peak RSS %7.1f MiB" % (name, w, c, m))
        print("  %-24s %5.2f%s" % ("wall time signed / unsigned", r, "" if goal is None else
                                   "  goal <= 1.05: %s" % ("met" if r <= goal else "MISSED")))
        print("  %-24s %5.2f" % ("cpu time signed / unsigned", q[1] / p[1]))
        print("  %-24s %5.2f" % ("peak memory signed / unsigned", q[2] / p[2]))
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
