#!/usr/bin/env python3
"""Start-up to the mapped window: the wizard against a bare Qt program loading the same .ui.

  python3 scripts/measure-startup.py [--build build] [--app PATH ...] [--runs 15] [--a11y]

Each bundle (default BUILD/SetupWizard.app; --app may be given more than once, e.g. the
packaged build/dist/SetupWizard.app) is copied to a scratch folder with its report endpoint on
a closed local port, and started under one Xvfb with a scratch HOME; the baseline is
BUILD/bin/bare-ui-window showing the first bundle's Resources/InstallerWindow.ui. The time is
from just before the start to the X server's map notification of the first top-level window
(`stall-probe --map` watches the root window), then the program is killed by its PID. Runs
are interleaved (one warm-up each, not counted); medians and the ratios to the bare program
are printed. With --a11y every program runs with Qt's accessibility bridge on
(QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1) in a private session with a session bus and the AT-SPI
bus (at-spi-bus-launcher), as under a screen reader.
"""

import argparse
import os
import plistlib
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

# The whole-program tests' helpers (the virtual display, property lists, executables).
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import whole_program_test as wp  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "a11y"))
import a11y_session  # noqa: E402  (the private session bus and accessibility bus)



def time_to_map(command, env, probe):
    watcher = subprocess.Popen([probe, "--map"], env=env, stdout=subprocess.PIPE, text=True)
    try:
        if watcher.stdout.readline().strip() != "ready":
            sys.exit("stall-probe --map did not start")
        start = time.monotonic_ns()
        proc = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        try:
            line = watcher.stdout.readline().strip()
            watcher.wait(30)
            if not line.startswith("mapped_ns="):
                sys.exit(f"{command[0]}: no window")
            return (int(line.split("=", 1)[1]) - start) / 1e9
        finally:
            if proc.poll() is None:
                os.kill(proc.pid, signal.SIGKILL)
            proc.wait()
    finally:
        if watcher.poll() is None:
            os.kill(watcher.pid, signal.SIGKILL)
            watcher.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--app", action="append", help="a bundle to time (more than one allowed)")
    ap.add_argument("--runs", type=int, default=15)
    ap.add_argument("--a11y", action="store_true",
                    help="with the accessibility bridge on, in a session with the AT-SPI bus")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    probe = os.path.join(build, "bin", "stall-probe")
    bare = os.path.join(build, "bin", "bare-ui-window")
    sources = [os.path.abspath(a) for a in (args.app or [os.path.join(build, "SetupWizard.app")])]
    for p in [probe, bare] + sources:
        if not os.path.exists(p):
            sys.exit(f"missing {p} (build first; scripts/package.sh for the packaged bundle)")

    work = tempfile.mkdtemp(prefix="sw-startup-")
    xvfb = None
    session = None
    try:
        commands = {}
        for i, src in enumerate(sources):
            dst = os.path.join(work, f"app{i}", "SetupWizard.app")
            shutil.copytree(src, dst, symlinks=True)
            settings = os.path.join(dst, "Contents", "Resources", "SetupWizardSetting.plist")
            value = {}
            if os.path.exists(settings):
                with open(settings, "rb") as f:
                    value = plistlib.load(f)
            value["Report Endpoint"] = "https://127.0.0.1:9/installer/log"
            with open(settings, "wb") as f:
                plistlib.dump(value, f)
            commands[src] = [os.path.join(dst, "Contents", "MacOS", "SetupWizard")]
        layout = os.path.join(work, "app0", "SetupWizard.app", "Contents", "Resources",
                              "InstallerWindow.ui")
        commands["bare Qt program"] = [bare, layout]
        home = os.path.join(work, "home")
        os.makedirs(home)
        screen = wp.Display(work)
        xvfb, display = screen.proc, screen.name
        env = {"HOME": home, "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "DISPLAY": display,
               "QT_QPA_PLATFORM": "xcb"}
        if args.a11y:
            session = a11y_session.Session(work, {"DISPLAY": display})
            env.update(DBUS_SESSION_BUS_ADDRESS=session.env["DBUS_SESSION_BUS_ADDRESS"],
                       XDG_RUNTIME_DIR=session.runtime, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
        times = {name: [] for name in commands}
        for command in commands.values():
            time_to_map(command, env, probe)
        for _ in range(args.runs):
            for name, command in commands.items():
                times[name].append(time_to_map(command, env, probe))
        med = {n: statistics.median(t) for n, t in times.items()}
        base = med["bare Qt program"]
        for n, t in times.items():
            print(f"start-up to the mapped window, {n}: median {med[n] * 1000:.1f} ms "
                  f"(min {min(t) * 1000:.1f}, max {max(t) * 1000:.1f}, {len(t)} runs)"
                  + ("" if n == "bare Qt program" else f"; {med[n] / base:.2f}x the bare program"))
    finally:
        if session is not None:
            session.stop()
        if xvfb is not None:
            xvfb.terminate()
            xvfb.wait(10)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
