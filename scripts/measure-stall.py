#!/usr/bin/env python3
"""The longest stall of the wizard's main thread over a whole walk, measured from outside.

  python3 scripts/measure-stall.py [--build build] [--app PATH] [--profiler-delay 0.5]
                                   [--disks 0] [--bound-ms 400]

A copy of the bundle (the build's, or --app) gets a package whose install-location is a scratch
folder, a fake hardware profiler first on PATH that takes --profiler-delay seconds and reports
--disks disks, a scratch HOME and a report endpoint on a closed local port. The wizard runs
under its own Xvfb; `stall-probe` (built with the tests) pings its window every 10 ms with the
window manager's ping, which only the wizard's event loop answers, while the walk is driven by
key presses: Next (the install step: quit requests, patch list with the machine identifier and
its retries, login agent list, the installation), then Next again (the launch), after which the
program hides its window and ends. Prints the longest unanswered time and exits 1 when it is
over --bound-ms. Every process it starts is ended by its PID; the scratch folder is removed. The walk is\nswtest.measure_stall (tests/support); tests/wizard/stall_test.py holds the wizard to its bound.
"""

import argparse
import os
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
import swtest  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build")
    ap.add_argument("--app", help="the bundle to walk (default: BUILD/SetupWizard.app)")
    ap.add_argument("--probe", help="stall-probe (default: BUILD/bin/stall-probe)")
    ap.add_argument("--profiler-delay", type=float, default=0.5)
    ap.add_argument("--disks", type=int, default=0)
    ap.add_argument("--bound-ms", type=float, default=400)
    args = ap.parse_args()
    for tool in ("Xvfb", "xdotool", "bsdtar", "cpio"):
        if not shutil.which(tool):
            print(f"skipped: {tool} is not installed")
            return 0
    try:
        f = swtest.measure_stall(os.path.abspath(args.build), args.app, args.probe,
                                 args.profiler_delay, args.disks)
    except swtest.Failure as e:
        print(f"measure-stall: {e}")
        return 1
    print(f"profiler {args.profiler_delay} s, {args.disks} disks: longest main-thread stall "
          f"{f['longest_ms']:.0f} ms at {f['longest_at_ms'] / 1000:.1f} s into the walk "
          f"({f['pings']:.0f} pings, median round trip {f['median_ms']:.1f} ms; "
          f"bound {args.bound_ms:.0f} ms)")
    return 0 if f["longest_ms"] <= args.bound_ms else 1


if __name__ == "__main__":
    sys.exit(main())
