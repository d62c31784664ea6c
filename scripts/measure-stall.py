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
over --bound-ms. Every process it starts is ended by its PID; the scratch folder is removed.
"""

import argparse
import os
import plistlib
import shutil
import subprocess
import sys
import tempfile
import time

# The whole-program tests' helpers (the virtual display, property lists, executables).
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import whole_program_test as wp  # noqa: E402

MAKE_PACKAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "demo", "package",
                            "make-package.sh")


def fail(message):
    print(f"measure-stall: {message}")
    sys.exit(1)


def wait_for(pred, timeout, what):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = pred()
        if v:
            return v
        time.sleep(0.05)
    fail(f"timed out waiting for {what}")




def profiler_report(disks):
    devices = [{"_name": f"Stall Disk {i}", "device_serial": f"STALL{i:06d}", "size": "1 TB",
                "partition_map_type": "GPT_partition_map_type"} for i in range(disks)]
    return plistlib.dumps([{"_dataType": "SPSerialATADataType",
                            "_items": [{"_name": "Stall Controller", "_items": devices}]}]).decode()


def make_package(work, install_location, bundle_id):
    """A flat component package with a hub that notes its start and ends."""
    stage = os.path.join(work, "pkgroot")
    app = os.path.join(stage, "Quorvane Hub.app")
    os.makedirs(os.path.join(app, "Contents", "MacOS"))
    os.makedirs(os.path.join(app, "Contents", "Resources"))
    wp.write_plist(os.path.join(app, "Contents", "Info.plist"), {
        "CFBundleName": "Quorvane Hub", "CFBundleIdentifier": bundle_id,
        "CFBundleExecutable": "Quorvane Hub"})
    wp.make_executable(os.path.join(app, "Contents", "MacOS", "Quorvane Hub"),
                    '#!/bin/sh\n: > "$HOME/hub-started"\n')
    wp.write_plist(os.path.join(app, "Contents", "Resources", "hub.plist"), {"Product Build": "1.0"})
    pkg = os.path.join(work, "PreInstallQVL.pkg")
    subprocess.run(["sh", MAKE_PACKAGE, app, "-", f"{bundle_id}.pkg", "1.0", install_location,
                    os.path.join(work, "package-work"), pkg], check=True)
    return pkg



def stop(proc):
    if proc is not None and proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(10)


def find_window(env):
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "Setup"], env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
    return out.split()[0] if out.split() else None


def press_return(env, window):
    subprocess.run(["xdotool", "windowfocus", "--sync", window], env=env, timeout=10,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["xdotool", "key", "--clearmodifiers", "Return"], env=env, check=True,
                   timeout=10)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--app", help="the bundle to walk (default: BUILD/SetupWizard.app)")
    ap.add_argument("--probe", help="stall-probe (default: BUILD/bin/stall-probe)")
    ap.add_argument("--profiler-delay", type=float, default=0.5)
    ap.add_argument("--disks", type=int, default=0)
    ap.add_argument("--bound-ms", type=float, default=400)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    source_app = os.path.abspath(args.app or os.path.join(build, "SetupWizard.app"))
    probe = os.path.abspath(args.probe or os.path.join(build, "bin", "stall-probe"))
    for tool in ("Xvfb", "xdotool", "bsdtar", "cpio"):
        if not shutil.which(tool):
            print(f"skipped: {tool} is not installed")
            return 0
    if not os.path.isdir(source_app) or not os.access(probe, os.X_OK):
        fail(f"needs {source_app} and {probe} (build first)")

    work = tempfile.mkdtemp(prefix="sw-stall-")
    procs = []
    try:
        home = os.path.join(work, "home")
        fakebin = os.path.join(work, "bin")
        install = os.path.join(work, "install")
        for d in (home, fakebin, install):
            os.makedirs(d)
        bundle_id = "com.quorvane.hub.stall" + os.path.basename(work)[-8:].replace("_", "x")
        with open(os.path.join(work, "report.xml"), "w") as f:
            f.write(profiler_report(args.disks))
        wp.make_executable(os.path.join(fakebin, "system_profiler"),
                        f"#!/bin/sh\nsleep {args.profiler_delay}\n"
                        f"exec cat '{os.path.join(work, 'report.xml')}'\n")
        # For a run that is not root: the rights are granted at once.
        wp.make_executable(os.path.join(fakebin, "pkexec"), '#!/bin/sh\nexec "$@"\n')

        app = os.path.join(work, "bundle", "SetupWizard.app")
        shutil.copytree(source_app, app, symlinks=True)
        res = os.path.join(app, "Contents", "Resources")
        shutil.copy(make_package(work, install, bundle_id), os.path.join(res, "PreInstallQVL.pkg"))
        hub = os.path.join(install, "Quorvane Hub.app")
        wp.write_plist(os.path.join(res, "PatchSetup.plist"), {
            "Main Program": hub, "Plist Path": os.path.join(hub, "Contents", "Resources", "hub.plist"),
            "Bundle ID": bundle_id, "Product Build": "1.0", "Language ID": "1"})
        wp.write_plist(os.path.join(res, "SetupWizardSetting.plist"), {
            "Product Name": "Example Studio", "PID": "1", "VID": "2",
            "Report Endpoint": "https://127.0.0.1:9/installer/log"})

        screen = wp.Display(work)
        xvfb, display = screen.proc, screen.name
        procs.append(xvfb)
        env = {"HOME": home, "PATH": fakebin + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"),
               "DISPLAY": display, "QT_QPA_PLATFORM": "xcb"}
        for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"):
            if key in os.environ:
                env[key] = os.environ[key]
        log_path = os.path.join(work, "wizard.log")
        log = open(log_path, "w")
        wizard = subprocess.Popen([os.path.join(app, "Contents", "MacOS", "SetupWizard")], env=env,
                                  stdout=log, stderr=subprocess.STDOUT)
        procs.append(wizard)
        window = wait_for(lambda: find_window(env), 30, "the wizard window")
        probe_proc = subprocess.Popen([probe, window, "10"], env=env, stdout=subprocess.PIPE,
                                      text=True)
        procs.append(probe_proc)

        # The welcome step and its report, then Next: the install step.
        time.sleep(1.0)
        press_return(env, window)
        wait_for(lambda: "execute result" in open(log_path, errors="replace").read()
                 or "execute error" in open(log_path, errors="replace").read(),
                 120, "the installation's end")
        wizard_log = open(log_path, errors="replace").read()
        if "execute result" not in wizard_log:
            fail("the installation failed:\n" + wizard_log[-3000:])
        time.sleep(0.5)
        # Next: the launch; the window hides and the program ends.
        press_return(env, window)
        out, _ = probe_proc.communicate(timeout=60)
        wizard.wait(60)
        log.close()
        fields = dict(item.split("=", 1) for item in out.split())
        if probe_proc.returncode != 0 or "longest_ms" not in fields:
            fail(f"the probe failed ({probe_proc.returncode}): {out}")
        longest = float(fields["longest_ms"])
        print(f"profiler {args.profiler_delay} s, {args.disks} disks: longest main-thread stall "
              f"{longest:.0f} ms at {float(fields['longest_at_ms']) / 1000:.1f} s into the walk "
              f"({fields['pings']} pings, median round trip {float(fields['median_ms']):.1f} ms; "
              f"bound {args.bound_ms:.0f} ms)")
        wizard_log = open(log_path, errors="replace").read()
        for line in ("Add Plist success", "LaunchAgents success"):
            if line not in wizard_log:
                fail(f"no \"{line}\" in the wizard's log")
        if not os.path.exists(os.path.join(home, "hub-started")):
            wait_for(lambda: os.path.exists(os.path.join(home, "hub-started")), 10, "the hub's start")
        return 0 if longest <= args.bound_ms else 1
    finally:
        for p in reversed(procs):
            stop(p)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
