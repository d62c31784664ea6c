#!/usr/bin/env python3
"""The assembled SetupWizard.app: its layout, its link lines, and what the program does at
start when it has no display, lies outside a bundle, runs from a relocated copy with other
resources, and is asked from outside to quit."""

import argparse
import os
import plistlib
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_bundle_copy import copy_bundle  # noqa: E402

failures = []


def check(cond, what):
    print(("ok: " if cond else "FAILED: ") + what)
    if not cond:
        failures.append(what)


def run(cmd, env, timeout=60):
    return subprocess.run(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, timeout=timeout)


def base_env(home):
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
    env["HOME"] = home
    return env


def start_and_quit(exe, env, wait=4.0):
    """Starts the program, lets it come up, asks it to quit with SIGTERM."""
    proc = subprocess.Popen([exe], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    time.sleep(wait)
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
    try:
        out, err = proc.communicate(timeout=40)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
    return proc.returncode, err


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--scratch", required=True)
    args = ap.parse_args()
    app = os.path.join(args.build, "SetupWizard.app")
    contents = os.path.join(app, "Contents")
    exe = os.path.join(contents, "MacOS", "SetupWizard")
    os.makedirs(args.scratch, exist_ok=True)
    work = tempfile.mkdtemp(prefix="bundle-", dir=args.scratch)
    home = os.path.join(work, "home")
    os.makedirs(home)
    try:
        # Layout.
        with open(os.path.join(contents, "Info.plist"), "rb") as f:
            info = plistlib.load(f)
        check(info.get("CFBundleName") == "SetupWizard", "CFBundleName is SetupWizard")
        check(info.get("CFBundleIdentifier") == "com.quorvane.setupwizard", "CFBundleIdentifier")
        check(info.get("CFBundleExecutable") == "SetupWizard", "CFBundleExecutable")
        check(bool(info.get("CFBundleShortVersionString")), "a version")
        for name in ("SetupWizard", "libsetupkit.so", "libmachineid.so"):
            check(os.path.isfile(os.path.join(contents, "MacOS", name)), f"MacOS/{name}")
        check(os.access(exe, os.X_OK), "the program is executable")
        check(os.path.isfile(os.path.join(contents, "Resources", "InstallerWindow.ui")),
              "Resources/InstallerWindow.ui")

        # Link lines: the libraries by name, found beside the program.
        dyn = run(["readelf", "-d", exe], os.environ).stdout
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dyn)
        check("libsetupkit.so" in needed and "libmachineid.so" in needed,
              f"NEEDED libsetupkit.so and libmachineid.so ({needed})")
        # libcurl is opened on the first report, not mapped at start: nothing the program
        # loads at start needs it.
        loaded = run(["ldd", exe], os.environ).stdout
        check("libcurl" not in loaded, "the program does not load libcurl at start")
        check(re.search(r"\(RUNPATH\)\s+Library runpath: \[\$ORIGIN\]", dyn) is not None,
              "RUNPATH $ORIGIN")

        # No display: a clear line and status 1, no crash.
        r = run([exe], base_env(home))
        check(r.returncode == 1, f"no display: status 1 ({r.returncode})")
        check("SetupWizard: cannot open a display (set DISPLAY to a running X server, or "
              "WAYLAND_DISPLAY)" in r.stderr and "offscreen" not in r.stderr,
              "no display: the message, with no hint at a platform that shows nothing")
        env = base_env(home)
        env["QT_QPA_PLATFORM"] = "xcb"
        r = run([exe], env)
        check(r.returncode == 1 and "cannot open a display" in r.stderr,
              "QT_QPA_PLATFORM=xcb without DISPLAY: the message and status 1")
        env["DISPLAY"] = ":%d" % (900 + os.getpid() % 90)  # no server answers there
        r = run([exe], env)
        check(r.returncode == 1 and "cannot open a display" in r.stderr,
              f"DISPLAY naming no server: the message and status 1 ({r.returncode})")

        # Outside a bundle: the program with its libraries in a plain folder.
        flat = os.path.join(work, "flat")
        os.makedirs(flat)
        for name in ("SetupWizard", "libsetupkit.so", "libmachineid.so"):
            shutil.copy2(os.path.join(contents, "MacOS", name), flat)
        env = base_env(home)
        env["QT_QPA_PLATFORM"] = "offscreen"
        r = run([os.path.join(flat, "SetupWizard")], env)
        check(r.returncode == 1, f"outside a bundle: status 1 ({r.returncode})")
        check("does not lie in an application bundle" in r.stderr,
              "outside a bundle: the message")

        # A relocated copy with its own resources runs from them, and quits on SIGTERM through
        # the program's own termination (status 0).
        settings = os.path.join(work, "settings.plist")
        with open(settings, "wb") as f:
            plistlib.dump({"Product Name": "Copy Studio",
                           "Report Endpoint": "https://127.0.0.1:1/installer/log"}, f)
        patch = os.path.join(work, "patch.plist")
        with open(patch, "wb") as f:
            plistlib.dump({"Main Program": os.path.join(work, "no-hub.app"),
                           "Bundle ID": "com.example.bundletest"}, f)
        copy = copy_bundle(app, os.path.join(work, "a", "Copy.app"),
                           {"SetupWizardSetting.plist": settings, "PatchSetup.plist": patch})
        status, err = start_and_quit(os.path.join(copy, "Contents", "MacOS", "SetupWizard"), env)
        check(status == 0, f"relocated copy: quits with status 0 on SIGTERM ({status}): {err[-800:]}")
        check("read PatchSetup plist error" not in err, "relocated copy: reads its PatchSetup.plist")

        bare = copy_bundle(app, os.path.join(work, "b", "Bare.app"), {"SetupWizardSetting.plist": settings},
                           remove=["PatchSetup.plist"])
        status, err = start_and_quit(os.path.join(bare, "Contents", "MacOS", "SetupWizard"), env)
        check(status == 0, f"copy without package settings: still runs and quits ({status})")
        check("read PatchSetup plist error" in err, "copy without package settings: the log line")

        broken = copy_bundle(app, os.path.join(work, "c", "Broken.app"), remove=["InstallerWindow.ui"])
        r = run([os.path.join(broken, "Contents", "MacOS", "SetupWizard")], env)
        check(r.returncode == 1 and "cannot load the window layout" in r.stderr,
              f"copy without its layout: the message and status 1 ({r.returncode})")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("FAILED" if failures else "all bundle checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
