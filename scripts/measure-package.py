#!/usr/bin/env python3
"""Figures of the shipped bundle: archive size, bundle size, and the start-up time to the
window of the packaged bundle against the build tree's bundle, measured in the same run.

  python3 scripts/measure-package.py [--dist build/dist] [--tree build-release/SetupWizard.app]
                                     [--runs 9]

Run `bash scripts/package.sh` first (it writes both). Each bundle is copied to a scratch folder
with its report endpoint pointed at a closed local port, started under its own Xvfb with a
scratch HOME, and timed from the start to its window being mapped (xdotool); then it is
killed by its PID. Runs alternate between the two; the medians are printed.
"""

import argparse
import glob
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

# The whole-program tests' helpers (the virtual display, property lists, executables).
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
import swtest  # noqa: E402  (the display, the fixture package, property lists)


def du(path):
    total = 0
    for dirpath, _, files in os.walk(path):
        for f in files:
            p = os.path.join(dirpath, f)
            if not os.path.islink(p):
                total += os.path.getsize(p)
    return total



def window_shown(env):
    return subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "Setup"], env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout.strip() != b""


def time_to_window(app, env, timeout=30):
    start = time.monotonic()
    proc = subprocess.Popen([os.path.join(app, "Contents", "MacOS", "SetupWizard")], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while time.monotonic() - start < timeout:
            if window_shown(env):
                return time.monotonic() - start
            if proc.poll() is not None:
                sys.exit(f"{app} ended before its window showed")
            time.sleep(0.002)
        sys.exit(f"{app}: no window within {timeout} s")
    finally:
        if proc.poll() is None:
            os.kill(proc.pid, signal.SIGKILL)
        proc.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dist", default="build/dist")
    ap.add_argument("--tree", default="build-release/SetupWizard.app")
    ap.add_argument("--runs", type=int, default=9)
    args = ap.parse_args()
    archives = glob.glob(os.path.join(args.dist, "SetupWizard-*-linux-x86_64.tar.gz"))
    packaged = os.path.join(args.dist, "SetupWizard.app")
    if len(archives) != 1 or not os.path.isdir(packaged) or not os.path.isdir(args.tree):
        sys.exit("run `bash scripts/package.sh` first (needs build/dist and build-release)")

    work = tempfile.mkdtemp(prefix="sw-measure-")
    xvfb = None
    try:
        apps = {}
        for name, src in (("packaged", packaged), ("build tree", args.tree)):
            dst = os.path.join(work, name.replace(" ", "-"), "SetupWizard.app")
            shutil.copytree(src, dst, symlinks=True)
            settings = os.path.join(dst, "Contents", "Resources", "SetupWizardSetting.plist")
            value = swtest.read_plist(settings)
            value["Report Endpoint"] = "https://127.0.0.1:9/installer/log"
            swtest.write_plist(settings, value)
            apps[name] = dst
        home = os.path.join(work, "home")
        os.makedirs(home)
        screen = swtest.Display(work)
        xvfb, display = screen.proc, screen.name
        env = {"HOME": home, "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "DISPLAY": display,
               "QT_QPA_PLATFORM": "xcb"}
        times = {name: [] for name in apps}
        for name, app in apps.items():  # one warm-up each, not counted
            time_to_window(app, env)
        for _ in range(args.runs):
            for name, app in apps.items():
                times[name].append(time_to_window(app, env))

        print(f"archive {os.path.basename(archives[0])}: {os.path.getsize(archives[0]) / 1e6:.1f} MB")
        print(f"bundle {packaged}: {du(packaged) / 1e6:.1f} MB "
              f"(build tree's bundle {du(args.tree) / 1e6:.1f} MB)")
        med = {n: statistics.median(t) for n, t in times.items()}
        for n, t in times.items():
            print(f"start-up to the window, {n}: median {med[n] * 1000:.0f} ms "
                  f"(min {min(t) * 1000:.0f}, max {max(t) * 1000:.0f}, {len(t)} runs)")
        print(f"packaged / build tree: {med['packaged'] / med['build tree']:.2f}")
    finally:
        if xvfb is not None:
            xvfb.terminate()
            xvfb.wait(10)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
