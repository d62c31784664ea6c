#!/usr/bin/env python3
"""Quitting the real SetupWizard program while its installation never ends.

The bundle's package has a preinstall script that records its PID and sleeps. The program runs
under Xvfb (trial mode); Return starts the installation with the real installer tool. Once the
script runs, SIGTERM goes to the program, which must end within its quit bound (12 s for the
reports and the installation together) after delivering "Install-step999" and logging that the
installation goes on alone. The installer tool is left running; the test then ends the
sleeping script by its PID, and the tool, its script failed, leaves nothing behind: no
installed files and no staging folder.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

sys.dont_write_bytecode = True  # the shared helpers leave no cache in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import swtest  # noqa: E402
from swtest import (Collector, Display, Failure, fake_profiler, flat_package,  # noqa: E402
                    make_executable, press_return, run_wizard, wait_for, wizard_window,
                    write_plist, xdotool)

QUIT_BOUND = 12.0      # the program's own bound for everything it waits for at the end
QUIT_SLACK = 2.0       # hiding the window, starting the wait, the exit itself
GOES_ON = "the installation goes on without the installer window"


def make_sleeping_package(work, install_location, bundle_id, pid_file):
    stage = os.path.join(work, "pkgroot")
    app = os.path.join(stage, "Quorvane Hub.app", "Contents")
    os.makedirs(os.path.join(app, "MacOS"))
    make_executable(os.path.join(app, "MacOS", "Quorvane Hub"), "#!/bin/sh\nexit 0\n")
    scripts = os.path.join(work, "scripts")
    os.makedirs(scripts)
    make_executable(os.path.join(scripts, "preinstall"),
                    f'#!/bin/sh\necho $$ > "{pid_file}.tmp"\nmv "{pid_file}.tmp" "{pid_file}"\n'
                    'exec sleep 600\n')
    return flat_package(work, os.path.join(stage, "Quorvane Hub.app"), f"{bundle_id}.pkg",
                        "3.1.7", install_location, scripts=scripts)


def alive(pid):
    """Whether a process runs (a zombie waiting for its parent does not count)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return False
    return stat[stat.rfind(")") + 2] != "Z"


def parent_of(pid):
    with open(f"/proc/{pid}/stat") as f:
        stat = f.read()
    return int(stat[stat.rfind(")") + 2:].split()[1])


def cmdline(pid):
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        return [a.decode(errors="replace") for a in f.read().split(b"\0") if a]


class Pid:
    """A process the test did not start as its child, ended by its PID at the end."""
    def __init__(self, pid):
        self.pid = pid

    def stop(self):
        if alive(self.pid):
            os.kill(self.pid, signal.SIGKILL)


class QuitDuringInstallation(swtest.CheckedCase):
    """The cases run in order on one wizard: its installation started, then SIGTERM, then the
    installation alone."""

    @classmethod
    def setUpClass(cls):
        swtest.skip_unless_tools("Xvfb", "xdotool", "bsdtar", "cpio")
        if os.geteuid() != 0:
            # As a normal user the installation asks for administrator rights through polkit.
            raise unittest.SkipTest("the installer tool runs directly only as root")
        cls.work = tempfile.mkdtemp(prefix="sw-e2e-quit-")
        cls.procs = []
        try:
            cls._set_up(swtest.options.build, cls.work, cls.procs)
        except BaseException as e:
            swtest.report_failure(e, cls.work)
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        swtest.tear_down(cls.procs, cls.work, swtest.options.keep)

    @classmethod
    def _set_up(cls, build, work, procs):
        home = os.path.join(work, "home")
        fakebin = os.path.join(work, "fakebin")
        install = os.path.join(work, "install")
        for d in (home, fakebin, install):
            os.makedirs(d)
        fake_profiler(fakebin, work)

        bundle_id = f"com.quorvane.hub.e2equit{uuid.uuid4().hex[:8]}"
        pid_file = os.path.join(work, "preinstall.pid")
        app = os.path.join(work, "bundle", "SetupWizard.app")
        shutil.copytree(os.path.join(build, "SetupWizard.app"), app, symlinks=True)
        res = os.path.join(app, "Contents", "Resources")
        shutil.copy(make_sleeping_package(work, install, bundle_id, pid_file),
                    os.path.join(res, "PreInstallQVL.pkg"))
        hub = os.path.join(install, "Quorvane Hub.app")
        write_plist(os.path.join(res, "PatchSetup.plist"), {
            "Main Program": hub, "Plist Path": os.path.join(hub, "Contents", "hub.plist"),
            "Bundle ID": bundle_id, "Product Build": "3.1.7",
        })

        collector = Collector(build, work)
        procs.append(collector)
        display = Display(work)
        procs.append(display)
        write_plist(os.path.join(res, "SetupWizardSetting.plist"), {
            "Product Name": "Example Studio",
            "Report Endpoint": f"https://127.0.0.1:{collector.port}/installer/log",
            "Report Key": "e2e-test-key-9f3",
        })
        env = dict(os.environ)
        env.update(HOME=home, PATH=fakebin + os.pathsep + env.get("PATH", "/usr/bin:/bin"),
                   DISPLAY=display.name, SSL_CERT_FILE=collector.ca, QT_QPA_PLATFORM="xcb")
        env.pop("WAYLAND_DISPLAY", None)

        cls.install, cls.pid_file, cls.collector = install, pid_file, collector
        cls.log_path = os.path.join(work, "wizard.log")
        cls.wizard, cls.log = run_wizard(app, env, cls.log_path, procs)
        cls.env = env

    def test_installation_runs_its_script(self):
        env, collector, procs = self.env, self.collector, self.procs
        self.ok(xdotool(env, "getwindowname", wizard_window(env)) == "Example Studio Trial Setup",
                "the wizard window is up")
        wait_for(lambda: "Install-step1" in collector.names(), 20, "the Install-step1 report")
        press_return(env)
        script_pid = int(wait_for(lambda: os.path.exists(self.pid_file)
                                  and swtest.read_text(self.pid_file).strip(),
                                  60, "the sleeping preinstall script"))
        procs.append(Pid(script_pid))
        tool_pid = parent_of(script_pid)
        self.ok(any(os.path.basename(a) == "installer" for a in cmdline(tool_pid)[:1]),
                f"the installer tool runs the script ({cmdline(tool_pid)})")
        procs.append(Pid(tool_pid))
        type(self).script_pid, type(self).tool_pid = script_pid, tool_pid
        wait_for(lambda: "Install-step2" in collector.names(), 20, "the Install-step2 report")

    def test_quit_within_bound(self):
        wizard, log, collector = self.wizard, self.log, self.collector
        tool_pid, script_pid = self.tool_pid, self.script_pid
        start = time.monotonic()
        wizard.send_signal(signal.SIGTERM)
        try:
            wizard.wait(QUIT_BOUND + 30)
        except subprocess.TimeoutExpired:
            raise Failure("the wizard did not end after SIGTERM while the installation ran")
        took = time.monotonic() - start
        log.close()
        self.ok(took <= QUIT_BOUND + QUIT_SLACK, f"the wizard ended within its bound ({took:.1f} s)")
        self.ok(wizard.returncode == 0, f"the wizard's status is 0 ({wizard.returncode})")
        text = swtest.read_text(self.log_path)
        self.ok(GOES_ON in text, "the log says the installation goes on alone")
        self.ok(collector.names() == ["Install-step1", "Install-step2", "Install-step999"],
                f"Install-step999 was delivered before the exit ({collector.names()})")
        self.ok(alive(tool_pid) and alive(script_pid),
                "the installer tool and its script were left running")

    def test_installation_alone_cleans_up(self):
        install, tool_pid, script_pid = self.install, self.tool_pid, self.script_pid
        # The installation, now on its own, fails when its script is ended; the tool cleans up.
        os.kill(script_pid, signal.SIGTERM)
        wait_for(lambda: not alive(tool_pid), 30, "the installer tool's end")
        self.ok(os.listdir(install) == [],
                f"nothing installed and no staging folder left ({os.listdir(install)})")


if __name__ == "__main__":
    sys.exit(swtest.main({"all": QuitDuringInstallation}, description=__doc__))
