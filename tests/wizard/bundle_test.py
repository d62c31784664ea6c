#!/usr/bin/env python3
"""The assembled SetupWizard.app: its layout, its link lines, and what the program does at
start when it has no display, lies outside a bundle, runs from a relocated copy with other
resources, and is asked from outside to quit."""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import swtest  # noqa: E402
from swtest import copy_bundle, read_plist, write_plist  # noqa: E402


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


class Bundle(swtest.CheckedCase):
    """The build's bundle, and copies of it in a scratch folder under --scratch."""

    @classmethod
    def setUpClass(cls):
        cls.app = os.path.join(swtest.options.build, "SetupWizard.app")
        cls.contents = os.path.join(cls.app, "Contents")
        cls.exe = os.path.join(cls.contents, "MacOS", "SetupWizard")
        os.makedirs(swtest.options.scratch, exist_ok=True)
        cls.work = tempfile.mkdtemp(prefix="bundle-", dir=swtest.options.scratch)
        cls.home = os.path.join(cls.work, "home")
        os.makedirs(cls.home)
        cls.offscreen = dict(base_env(cls.home), QT_QPA_PLATFORM="offscreen")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_layout(self):
        contents = self.contents
        info = read_plist(os.path.join(contents, "Info.plist"))
        self.ok(info.get("CFBundleName") == "SetupWizard", "CFBundleName is SetupWizard")
        self.ok(info.get("CFBundleIdentifier") == "com.quorvane.setupwizard", "CFBundleIdentifier")
        self.ok(info.get("CFBundleExecutable") == "SetupWizard", "CFBundleExecutable")
        self.ok(bool(info.get("CFBundleShortVersionString")), "a version")
        for name in ("SetupWizard", "libsetupkit.so", "libmachineid.so"):
            self.ok(os.path.isfile(os.path.join(contents, "MacOS", name)), f"MacOS/{name}")
        self.ok(os.access(self.exe, os.X_OK), "the program is executable")
        self.ok(os.path.isfile(os.path.join(contents, "Resources", "InstallerWindow.ui")),
                "Resources/InstallerWindow.ui")

    def test_link_lines(self):
        """The libraries by name, found beside the program."""
        dyn = run(["readelf", "-d", self.exe], os.environ).stdout
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dyn)
        self.ok("libsetupkit.so" in needed and "libmachineid.so" in needed,
                f"NEEDED libsetupkit.so and libmachineid.so ({needed})")
        # libcurl is opened on the first report, not mapped at start: nothing the program
        # loads at start needs it.
        loaded = run(["ldd", self.exe], os.environ).stdout
        self.ok("libcurl" not in loaded, "the program does not load libcurl at start")
        self.ok(re.search(r"\(RUNPATH\)\s+Library runpath: \[\$ORIGIN\]", dyn) is not None,
                "RUNPATH $ORIGIN")

    def test_no_display(self):
        """A clear line and status 1, no crash."""
        exe, home = self.exe, self.home
        r = run([exe], base_env(home))
        self.ok(r.returncode == 1, f"no display: status 1 ({r.returncode})")
        self.ok("SetupWizard: cannot open a display (set DISPLAY to a running X server, or "
                "WAYLAND_DISPLAY)" in r.stderr and "offscreen" not in r.stderr,
                "no display: the message, with no hint at a platform that shows nothing")
        env = base_env(home)
        env["QT_QPA_PLATFORM"] = "xcb"
        r = run([exe], env)
        self.ok(r.returncode == 1 and "cannot open a display" in r.stderr,
                "QT_QPA_PLATFORM=xcb without DISPLAY: the message and status 1")
        env["DISPLAY"] = ":%d" % (900 + os.getpid() % 90)  # no server answers there
        r = run([exe], env)
        self.ok(r.returncode == 1 and "cannot open a display" in r.stderr,
                f"DISPLAY naming no server: the message and status 1 ({r.returncode})")

    def test_outside_a_bundle(self):
        """The program with its libraries in a plain folder."""
        flat = os.path.join(self.work, "flat")
        os.makedirs(flat)
        for name in ("SetupWizard", "libsetupkit.so", "libmachineid.so"):
            shutil.copy2(os.path.join(self.contents, "MacOS", name), flat)
        r = run([os.path.join(flat, "SetupWizard")], self.offscreen)
        self.ok(r.returncode == 1, f"outside a bundle: status 1 ({r.returncode})")
        self.ok("does not lie in an application bundle" in r.stderr,
                "outside a bundle: the message")

    def settings(self):
        settings = os.path.join(self.work, "settings.plist")
        write_plist(settings, {"Product Name": "Copy Studio",
                               "Report Endpoint": "https://127.0.0.1:1/installer/log"})
        return settings

    def test_relocated_copy(self):
        """A relocated copy with its own resources runs from them, and quits on SIGTERM through
        the program's own termination (status 0)."""
        patch = os.path.join(self.work, "patch.plist")
        write_plist(patch, {"Main Program": os.path.join(self.work, "no-hub.app"),
                            "Bundle ID": "com.example.bundletest"})
        copy = copy_bundle(self.app, os.path.join(self.work, "a", "Copy.app"),
                           {"SetupWizardSetting.plist": self.settings(), "PatchSetup.plist": patch})
        status, err = start_and_quit(os.path.join(copy, "Contents", "MacOS", "SetupWizard"),
                                     self.offscreen)
        self.ok(status == 0, f"relocated copy: quits with status 0 on SIGTERM ({status}): {err[-800:]}")
        self.ok("read PatchSetup plist error" not in err, "relocated copy: reads its PatchSetup.plist")

    def test_copy_without_package_settings(self):
        bare = copy_bundle(self.app, os.path.join(self.work, "b", "Bare.app"),
                           {"SetupWizardSetting.plist": self.settings()}, remove=["PatchSetup.plist"])
        status, err = start_and_quit(os.path.join(bare, "Contents", "MacOS", "SetupWizard"),
                                     self.offscreen)
        self.ok(status == 0, f"copy without package settings: still runs and quits ({status})")
        self.ok("read PatchSetup plist error" in err, "copy without package settings: the log line")

    def test_copy_without_layout(self):
        broken = copy_bundle(self.app, os.path.join(self.work, "c", "Broken.app"),
                             remove=["InstallerWindow.ui"])
        r = run([os.path.join(broken, "Contents", "MacOS", "SetupWizard")], self.offscreen)
        self.ok(r.returncode == 1 and "cannot load the window layout" in r.stderr,
                f"copy without its layout: the message and status 1 ({r.returncode})")


if __name__ == "__main__":
    sys.exit(swtest.main({"all": Bundle}, description=__doc__,
                         extra=lambda ap: ap.add_argument("--scratch", required=True)))
