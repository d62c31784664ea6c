#!/usr/bin/env python3
"""Runs the real SetupWizard program end to end.

A copy of the built bundle gets fixture resources: its own settings, a package (made with the
demo's package recipe) whose install-location is a temporary folder, and report settings that point at the
report collector. HOME is a temporary folder and a fake system_profiler with a known disk comes
first on PATH. The program runs under Xvfb and is driven by key presses (xdotool).

First run (trial mode, hub not installed): the window title; Return installs the package with
the real installer tool; Return launches the hub and the program ends. Checks the reports,
the patch and login agent lists, the hub's arguments.
Second run (plain mode, hub installed at an equal build): the previous-installation notice;
Return quits with two "Install-step999" reports.
"""

import os
import shutil
import signal
import sys
import tempfile
import time
import unittest
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import swtest  # noqa: E402
from swtest import PRODUCT_BUILD, REPORT_KEY, read_plist, scaled, wait_for, write_plist  # noqa: E402


class WholeProgram(swtest.CheckedCase):
    """One bundle, one HOME and one install location for the whole suite: the cases run in
    order, the later ones on what the earlier ones installed."""

    @classmethod
    def setUpClass(cls):
        swtest.skip_unless_tools("Xvfb", "xdotool", "bsdtar", "cpio")
        build = swtest.options.build
        cls.work = work = tempfile.mkdtemp(prefix="sw-e2e-")
        cls.procs = []
        try:
            cls._set_up(build, work)
        except BaseException as e:
            swtest.report_failure(e, work)
            cls.tearDownClass()
            raise

    @classmethod
    def _set_up(cls, build, work):
        cls.home = os.path.join(work, "home")
        fakebin = os.path.join(work, "fakebin")
        install = os.path.join(work, "install")
        for d in (cls.home, fakebin, install):
            os.makedirs(d)
        cls.bundle_id = bundle_id = f"com.quorvane.hub.e2e{uuid.uuid4().hex[:8]}"
        swtest.fake_profiler(fakebin, work)

        cls.app = os.path.join(work, "bundle", "SetupWizard.app")
        shutil.copytree(os.path.join(build, "SetupWizard.app"), cls.app, symlinks=True)
        cls.res = os.path.join(cls.app, "Contents", "Resources")
        shutil.copy(swtest.make_package(work, install, bundle_id),
                    os.path.join(cls.res, "PreInstallQVL.pkg"))
        cls.hub = hub = os.path.join(install, "Quorvane Hub.app")
        cls.hub_plist = os.path.join(hub, "Contents", "Resources", "hub.plist")
        write_plist(os.path.join(cls.res, "PatchSetup.plist"), {
            "Main Program": hub, "Plist Path": cls.hub_plist, "Bundle ID": bundle_id,
            "Version Code": "310", "NewBase Title": "Hub E2E", "Product Build": PRODUCT_BUILD,
            "VersionMajor": "3", "VersionMinor": "1", "PRODUCT": "Quorvane Hub",
            "Product Title": "Quorvane Hub", "Language": "English", "Language ID": "1",
            "Check Update Edition": "2", "EM2": "",
        })
        cls.collector = swtest.Collector(build, work)
        cls.procs.append(cls.collector)
        display = swtest.Display(work)
        cls.procs.append(display)
        env = dict(os.environ)
        env.update(HOME=cls.home, PATH=fakebin + os.pathsep + env.get("PATH", "/usr/bin:/bin"),
                   DISPLAY=display.name, SSL_CERT_FILE=cls.collector.ca, QT_QPA_PLATFORM="xcb")
        env.pop("WAYLAND_DISPLAY", None)
        cls.env = env
        cls.prefs = os.path.join(cls.home, "Library", "Preferences")
        cls.machine_id = swtest.expected_machine_id()

    @classmethod
    def tearDownClass(cls):
        swtest.tear_down(cls.procs, cls.work, swtest.options.keep)

    def settings(self, product):
        write_plist(os.path.join(self.res, "SetupWizardSetting.plist"), {
            "Product Name": product, "PID": "1234", "VID": 5, "LID": 1, "OEM": 0,
            "Report Endpoint": self.collector.endpoint(), "Report Key": REPORT_KEY,
        })

    def reports(self):
        return [r["report"] for r in self.collector.reports()]

    def test_fixture_disk_gives_an_identifier(self):
        mid = self.machine_id
        self.ok(mid.startswith("R") and len(mid) == 12 and mid != "RFFFFFFFFFFF",
                f"the fixture disk gives a real identifier ({mid})")

    def test_trial_run_installs(self):
        """First run: trial mode, the hub is not installed; Return installs it."""
        self.settings("Example Studio")
        cls = type(self)
        cls.wizard, cls.log = swtest.run_wizard(self.app, self.env,
                                                os.path.join(self.work, "wizard-1.log"), self.procs)
        win = swtest.wizard_window(self.env)
        self.ok(swtest.xdotool(self.env, "getwindowname", win) == "Example Studio Trial Setup",
                "trial mode window title")
        wait_for(lambda: "Install-step1" in self.collector.names(), 20, "the Install-step1 report")
        swtest.press_return(self.env)
        wait_for(lambda: os.path.exists(self.hub_plist), 60, "the hub's installation")
        wait_for(lambda: "execute result" in swtest.read_text(self.log.name), 30,
                 "the installation's end")
        self.ok(os.access(os.path.join(self.hub, "Contents", "MacOS", "Quorvane Hub"), os.X_OK),
                "the real installer tool installed the hub, executable")

    def test_trial_run_launches_the_hub(self):
        """Return on the finished step launches the hub, which outlives the wizard."""
        time.sleep(0.5)
        swtest.press_return(self.env)
        self.wizard.wait(scaled(30))
        self.log.close()
        self.ok(self.wizard.returncode == 0, "the wizard ended after the launch step")
        hub_args = os.path.join(self.home, "hub-args.txt")
        wait_for(lambda: os.path.exists(hub_args), 20, "the hub's start")
        lines = swtest.read_text(hub_args).splitlines()
        self.ok(lines[1:] == ["/LITE", "PID=1234@VID=5"],
                f"the hub got /LITE and PID=1234@VID=5 ({lines[1:]})")
        hub_pid = int(lines[0].split("=")[1])
        os.kill(hub_pid, 0)
        print("ok: the hub outlives the wizard")
        os.kill(hub_pid, signal.SIGTERM)

    def test_trial_run_reports(self):
        names = self.collector.names()
        self.ok(names == ["Install-step1", "Install-step2", "Install-step3"],
                f"reports in order, Install-step3 delivered before the exit ({names})")
        reps = self.reports()
        guid = reps[0]["UserActivityInfo"]["GUID"]
        for r in reps:
            info, act = r["UserActivityInfo"], r["UserActivityLog"]
            self.ok(info["GUID"] == guid == act["GUID"] and len(guid) == 36 and guid == guid.upper(),
                    "one upper-case GUID in every report")
            self.ok(info["MachineID"] == self.machine_id,
                    "the reports carry the fixture disk's identifier")
            self.ok((info["OS_Name"], info["ProductBuild"], info["CheckUpdateEdition"],
                     info["PackageLanguageID"]) == ("Mac OS X", PRODUCT_BUILD, "2", 1),
                    "the package settings in the report")
            self.ok((act["TargetPID"], act["TargetVID"], act["TargetLID"], act["TargetOEM"]) ==
                    (1234, 5, 1, 0), "the installer settings in the report")

    def test_trial_run_patch_list(self):
        guid = self.reports()[0]["UserActivityInfo"]["GUID"]
        patch = read_plist(os.path.join(self.prefs, self.bundle_id + ".patch.plist"))
        self.ok(patch["RealDigits"] == self.machine_id,
                "patch list RealDigits = the fixture disk's identifier")
        self.ok(patch["Installer GUID"] == guid, "patch list Installer GUID = the reports' GUID")
        self.ok(patch["Product Build"] == PRODUCT_BUILD and patch["Bundle ID"] == self.bundle_id,
                "patch list holds the package settings")

    def test_trial_run_login_agent_list(self):
        agent = read_plist(os.path.join(self.prefs, self.bundle_id + ".launchAgents.plist"))
        self.assertEqual(agent, {
            "Label": self.bundle_id,
            "ProgramArguments": [self.hub + "/Contents/MacOS/Quorvane Hub", "/STARTUP"],
            "RunAtLoad": True}, "the login agent list")

    def test_installed_hub_notice(self):
        """Second run: plain mode, the hub installed at an equal build; Return quits from the
        notice with two "Install-step999" reports and nothing rewritten."""
        guid = self.reports()[0]["UserActivityInfo"]["GUID"]
        before = len(self.collector.reports())
        self.settings("Quorvane Hub")
        wizard, log = swtest.run_wizard(self.app, self.env,
                                        os.path.join(self.work, "wizard-2.log"), self.procs)
        win = swtest.wizard_window(self.env)
        self.ok(swtest.xdotool(self.env, "getwindowname", win) == "Quorvane Hub Setup",
                "plain mode window title")
        wait_for(lambda: len(self.collector.reports()) >= before + 2, 20,
                 "the step 1 and 2 reports")
        swtest.press_return(self.env)
        wizard.wait(scaled(30))
        log.close()
        self.ok(wizard.returncode == 0, "the wizard quit on Return from the notice")
        names = self.collector.names()[before:]
        self.ok(names == ["Install-step1", "Install-step2", "Install-step999", "Install-step999"],
                f"second run reports ({names})")
        self.ok(read_plist(os.path.join(self.prefs, self.bundle_id + ".patch.plist"))
                ["Installer GUID"] == guid,
                "nothing rewrote the patch list when no installation was needed")


CASES = {name[len("test_"):]: f"WholeProgram.{name}"
         for name in unittest.TestLoader().getTestCaseNames(WholeProgram)}
CASES["all"] = WholeProgram  # a later case builds on the earlier ones: "all" runs them in order

if __name__ == "__main__":
    sys.exit(swtest.main(CASES, description=__doc__))
