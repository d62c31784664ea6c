#!/usr/bin/env python3
"""Runs the real SetupWizard program from its command line, with no display at all.

DISPLAY and WAYLAND_DISPLAY are unset and QT_QPA_PLATFORM names xcb, so a run that needed a
window system would fail. Each case gets a copy of the built bundle with fixture resources
(the support module's package, profiler and report collector), a scratch HOME and a scratch
install location. Run as root, the wizard runs in a private mount namespace with an empty
/Library when the machine has one, so removing the old updater's folder touches nothing real.

Cases: an unattended trial install as root (files, hub and its arguments, reports in order,
exit 0, the outcome line); runs that find the hub installed at the package's build (plain
mode: the notice's two "Install-step999" and no reinstall; trial mode with --no-launch);
a package the installer tool refuses (exit 1, the window's failure lines); administrator
rights dismissed or refused for a normal account (exit 3); --help, --version and bad usage
(exit 2, nothing started, no report, no file).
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

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import swtest  # noqa: E402
from swtest import (PRODUCT_BUILD, REPORT_KEY, Failure, check, expected_machine_id,  # noqa: E402
                    fake_profiler, make_executable, make_package, read_plist, stop_process,
                    wait_for, write_plist)

WIZARD_TIMEOUT = 120
NOBODY = 65534


class Case:
    """One bundle with its scratch HOME, install location and fake commands."""

    def __init__(self, build, work, name, collector, product="Example Studio", broken=False,
                 sign=None):
        self.dir = os.path.join(work, name)
        self.home = os.path.join(self.dir, "home")
        self.fakebin = os.path.join(self.dir, "fakebin")
        self.install = os.path.join(self.dir, "install")
        for d in (self.home, self.fakebin, self.install):
            os.makedirs(d)
        self.bundle_id = f"com.quorvane.hub.e2e{uuid.uuid4().hex[:8]}"
        fake_profiler(self.fakebin, self.dir)
        self.app = os.path.join(self.dir, "bundle", "SetupWizard.app")
        shutil.copytree(os.path.join(build, "SetupWizard.app"), self.app, symlinks=True)
        self.res = os.path.join(self.app, "Contents", "Resources")
        pkg = make_package(os.path.join(self.dir), self.install, self.bundle_id, sign=sign)
        data = open(pkg, "rb").read()
        with open(os.path.join(self.res, "PreInstallQVL.pkg"), "wb") as f:
            # Cut short: the installer tool refuses it before writing anything.
            f.write(data[: len(data) // 2] if broken else data)
        self.hub = os.path.join(self.install, "Quorvane Hub.app")
        self.hub_plist = os.path.join(self.hub, "Contents", "Resources", "hub.plist")
        self.prefs = os.path.join(self.home, "Library", "Preferences")
        self.hub_args = os.path.join(self.home, "hub-args.txt")
        self.collector = collector
        write_plist(os.path.join(self.res, "PatchSetup.plist"), {
            "Main Program": self.hub, "Plist Path": self.hub_plist, "Bundle ID": self.bundle_id,
            "Version Code": "310", "NewBase Title": "Hub E2E", "Product Build": PRODUCT_BUILD,
            "VersionMajor": "3", "VersionMinor": "1", "PRODUCT": "Quorvane Hub",
            "Product Title": "Quorvane Hub", "Language": "English", "Language ID": "1",
            "Check Update Edition": "2", "EM2": "",
        })
        self.settings(product)
        self.runs = 0

    def settings(self, product):
        write_plist(os.path.join(self.res, "SetupWizardSetting.plist"), {
            "Product Name": product, "PID": "1234", "VID": 5, "LID": 1, "OEM": 0,
            "Report Endpoint": f"https://127.0.0.1:{self.collector.port}/installer/log",
            "Report Key": REPORT_KEY,
        })

    def env(self):
        env = dict(os.environ)
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"):
            env.pop(name, None)
        env.update(HOME=self.home, PATH=self.fakebin + os.pathsep + env.get("PATH", "/usr/bin:/bin"),
                   SSL_CERT_FILE=self.collector.ca, QT_QPA_PLATFORM="xcb")
        return env

    def run(self, *args, account=None, wrap=()):
        """Runs the wizard to its end; answers (status, stdout, stderr lines). `wrap`: a
        command that runs the wizard (its arguments come first)."""
        self.runs += 1
        out_path = os.path.join(self.dir, f"run-{self.runs}.out")
        err_path = os.path.join(self.dir, f"run-{self.runs}.log")
        argv = [*wrap, os.path.join(self.app, "Contents", "MacOS", "SetupWizard"), *args]
        if account is not None:
            argv = ["setpriv", f"--reuid={account}", f"--regid={account}", "--clear-groups", "--",
                    *argv]
        elif os.geteuid() == 0 and os.path.isdir("/Library"):
            argv = ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
                    'mount -t tmpfs -o mode=0755 sw-library /Library && exec "$@"', "sh", *argv]
        with open(out_path, "w") as out, open(err_path, "w") as err:
            proc = subprocess.Popen(argv, env=self.env(), stdout=out, stderr=err,
                                    stdin=subprocess.DEVNULL)
            try:
                proc.wait(WIZARD_TIMEOUT)
            except subprocess.TimeoutExpired:
                stop_process(proc)
                raise Failure(f"the wizard did not end within {WIZARD_TIMEOUT} s ({args})")
        return proc.returncode, open(out_path).read(), open(err_path).read().splitlines()

    def stop_hub(self):
        if os.path.exists(self.hub_args):
            try:
                os.kill(int(open(self.hub_args).read().splitlines()[0].split("=")[1]),
                        signal.SIGTERM)
            except (OSError, ValueError, IndexError):
                pass


def new_reports(collector, before):
    return collector.names()[before:]


def log_has(lines, text):
    return any(text in line for line in lines)


def check_trial_install(build, work, collector, machine_id):
    case = Case(build, work, "trial", collector)
    before = len(collector.reports())
    status, _, err = case.run("--unattended")
    try:
        check(status == 0, f"unattended trial install as root: exit 0 (got {status})")
        check(err and err[-1] == "SetupWizard: installed Quorvane Hub and started it",
              f"the outcome line comes last on stderr ({err[-1:] })")
        check(log_has(err, "execute result = "), "the log keeps the installation's line")
        check(os.access(os.path.join(case.hub, "Contents", "MacOS", "Quorvane Hub"), os.X_OK),
              "the installer tool installed the hub, executable")
        wait_for(lambda: os.path.exists(case.hub_args), 20, "the hub's start")
        lines = open(case.hub_args).read().splitlines()
        check(lines[1:] == ["/LITE", "PID=1234@VID=5"], f"the hub got its arguments ({lines[1:]})")
        hub_env = open(f"/proc/{lines[0].split('=')[1]}/environ", "rb").read().split(b"\0")
        check(not any(v.startswith(b"QT_QPA_PLATFORM=offscreen") for v in hub_env),
              "the hub does not inherit the offscreen platform")
        names = new_reports(collector, before)
        check(names == ["Install-step1", "Install-step2", "Install-step3"],
              f"reports in the window's order, delivered before the exit ({names})")
        reps = [r["report"] for r in collector.reports()[before:]]
        check(all(r["UserActivityInfo"]["MachineID"] == machine_id for r in reps),
              "the reports carry the fixture disk's identifier")
        guid = reps[0]["UserActivityInfo"]["GUID"]
        patch = read_plist(os.path.join(case.prefs, case.bundle_id + ".patch.plist"))
        check(patch["RealDigits"] == machine_id and patch["Installer GUID"] == guid and
              patch["Product Build"] == PRODUCT_BUILD, "the patch list as the window writes it")
        agent = read_plist(os.path.join(case.prefs, case.bundle_id + ".launchAgents.plist"))
        check(agent == {"Label": case.bundle_id,
                        "ProgramArguments": [case.hub + "/Contents/MacOS/Quorvane Hub", "/STARTUP"],
                        "RunAtLoad": True}, "the login agent list")
    finally:
        case.stop_hub()
    return case


def check_hub_installed(case, collector):
    """Runs that find the hub installed at the package's build (by check_trial_install): plain
    mode gives the notice's two "Install-step999", trial mode with --no-launch one; neither
    reinstalls, starts the hub or touches the patch list."""
    patch_path = os.path.join(case.prefs, case.bundle_id + ".patch.plist")
    patch_before = open(patch_path, "rb").read()
    hub_plist_before = os.stat(case.hub_plist).st_mtime_ns
    for product, args, expected, line in [
        ("Quorvane Hub", ["--unattended"],
         ["Install-step1", "Install-step2", "Install-step999", "Install-step999"],
         "SetupWizard: found a previous installation of Quorvane Hub; nothing to do"),
        ("Example Studio", ["--unattended", "--no-launch"],
         ["Install-step1", "Install-step2", "Install-step999"],
         "SetupWizard: Quorvane Hub is already installed; nothing to do (not started: --no-launch)"),
    ]:
        if os.path.exists(case.hub_args):
            os.remove(case.hub_args)
        case.settings(product)
        before = len(collector.reports())
        status, _, err = case.run(*args)
        what = f"{product}, {' '.join(args)}, hub installed"
        check(status == 0, f"{what}: exit 0 (got {status})")
        check(err and err[-1] == line, f"{what}: the outcome line ({err[-1:]})")
        check(new_reports(collector, before) == expected,
              f"{what}: reports {new_reports(collector, before)}")
        time.sleep(0.5)
        check(not os.path.exists(case.hub_args), f"{what}: the hub was not started")
        check(not log_has(err, "execute result") and
              os.stat(case.hub_plist).st_mtime_ns == hub_plist_before,
              f"{what}: nothing was reinstalled")
        check(open(patch_path, "rb").read() == patch_before, f"{what}: the patch list is untouched")


def check_failing_install(build, work, collector):
    case = Case(build, work, "failing", collector, broken=True)
    before = len(collector.reports())
    status, _, err = case.run("--unattended")
    check(status == 1, f"a package the installer refuses: exit 1 (got {status})")
    names = new_reports(collector, before)
    check(names == ["Install-step1", "Install-step2", "Install-step999"],
          f"failed install: the window's reports, then the quit's ({names})")
    check(log_has(err, "execute error number = "), "the window's failure line is in the log")
    # The tool's own reason: on a line of its own before the status, and in the outcome line.
    tool_lines = [line.split("] installer error = ", 1)[1] for line in err
                  if "] installer error = " in line]
    check(len(tool_lines) == 1 and tool_lines[0].startswith("installer: "),
          f"the tool's last error line is in the log once ({tool_lines})")
    at = next(i for i, line in enumerate(err) if "] installer error = " in line)
    check("] execute error number = " in err[at + 1], "the tool's line comes before the status")
    check(err[-1] == "SetupWizard: the installation of Quorvane Hub failed: " + tool_lines[0],
          f"the failure's outcome line quotes the tool ({err[-1:]})")
    check(not os.path.exists(case.hub) and not os.path.exists(case.hub_args),
          "nothing installed, nothing started, no retry")


def check_signed_package(build, work, collector):
    """The bundle names its signer ("Package Signer", its CA's certificate in Resources): the
    signed package installs; changed after signing, or swapped for an unsigned one, it does
    not, and nothing reaches the install location."""
    ca, signing = swtest.make_signer(os.path.join(work, "signer"))
    unsigned = make_package(os.path.join(work, "unsigned-package"), os.path.join(work, "x"),
                            "com.quorvane.hub.unsigned")

    def signed_case(name):
        case = Case(build, work, name, collector, sign=signing)
        shutil.copy(ca, os.path.join(case.res, "Maker CA.pem"))
        patch = read_plist(os.path.join(case.res, "PatchSetup.plist"))
        patch["Package Signer"] = "Maker CA.pem"
        write_plist(os.path.join(case.res, "PatchSetup.plist"), patch)
        return case

    case = signed_case("signed")
    try:
        status, _, err = case.run("--unattended")
        check(status == 0, f"a package signed by the bundle's signer installs: exit 0 (got {status})")
        check(log_has(err, "installer: the package is signed by CN = Maker Signing, trusted through "
                           "CN = Maker CA"), "the tool names the signer and its anchor")
        check(os.path.exists(case.hub_plist), "the hub is installed")
    finally:
        case.stop_hub()

    pkg_path = os.path.join(case.res, "PreInstallQVL.pkg")
    data = bytearray(open(pkg_path, "rb").read())
    data[len(data) - 200] ^= 0x01  # a byte of the payload
    for name, content, said in (("changed", bytes(data), "refused: Payload: "),
                                ("unsigned", open(unsigned, "rb").read(),
                                 "refused: the package is not signed, and -require-signature asks")):
        case = signed_case(name)
        with open(os.path.join(case.res, "PreInstallQVL.pkg"), "wb") as f:
            f.write(content)
        status, _, err = case.run("--unattended")
        check(status == 1, f"{name}: the install fails: exit 1 (got {status})")
        check(log_has(err, "] installer error = installer: " + said), f"{name}: the tool's reason is logged")
        check(os.listdir(case.install) == [], f"{name}: nothing in the install location "
                                              f"({os.listdir(case.install)})")
        check(not os.path.exists(case.hub_args), f"{name}: nothing started")


def deep_xml(head, depth=300000):
    return (head + "<array>" * depth + "<string>x</string>" + "</array>" * depth +
            "</plist>").encode()


def deep_binary(depth=300000):
    """A binary property list of `depth` arrays, each holding the next, around one string."""
    objects = [b"\xA1" + (i + 1).to_bytes(4, "big") for i in range(depth)] + [b"\x51x"]
    out = bytearray(b"bplist00")
    offsets = []
    for o in objects:
        offsets.append(len(out))
        out += o
    table = len(out)
    for off in offsets:
        out += off.to_bytes(4, "big")
    out += bytes(6) + bytes([4, 4]) + len(objects).to_bytes(8, "big") + bytes(8) + \
        table.to_bytes(8, "big")
    return bytes(out)


def check_nesting_inputs(build, work, collector):
    """Settings files that nest far past the bound, some behind markup that misleads a scan of
    tags: the wizard runs to its end without a crash and takes the unreadable file's path."""
    inputs = [
        ("lost-quote", deep_xml('<plist version="1.0" ">')),
        ("single-quote", deep_xml("<plist version=\"1.0\" a='>")),
        ("doctype", deep_xml('<!DOCTYPE plist [ <!ENTITY a "]>" > ]><plist version="1.0">')),
        ("binary", deep_binary()),
    ]
    for name, data in inputs:
        for target in ("PatchSetup.plist", "SetupWizardSetting.plist"):
            case = Case(build, work, f"nesting-{name}-{target.split('.')[0]}", collector)
            with open(os.path.join(case.res, target), "wb") as f:
                f.write(data)
            before = len(collector.reports())
            status, _, err = case.run("--unattended", "--no-launch")
            case.stop_hub()
            what = f"{name} in {target}"
            check(status in (0, 1), f"{what}: the wizard ends with its own status ({status})")
            check(err and err[-1].startswith("SetupWizard: "), f"{what}: an outcome line ({err[-1:]})")
            if target == "PatchSetup.plist":
                check(log_has(err, "read PatchSetup plist error"), f"{what}: the settings' error line")
            else:
                # Its report endpoint was not taken: no report reached the collector it names.
                check(len(collector.reports()) == before, f"{what}: the settings were not read")


def check_large_tool_output(build, work, collector):
    """An installer tool that prints 100 MB: the wizard keeps the last 64 KiB, with one note of
    what it left out, and its peak memory stays close to that of a run whose tool prints one
    line."""
    if not os.path.exists("/usr/bin/time"):
        raise unittest.SkipTest("the memory check needs /usr/bin/time")
    peaks = {}
    for name, output in (("quiet", "echo 'installer: The install was successful.'"),
                         ("loud", "head -c 100000000 /dev/zero | tr '\\0' x; echo; "
                                  "echo 'installer: The install was successful.'")):
        case = Case(build, work, f"tool-output-{name}", collector)
        make_executable(os.path.join(case.app, "Contents", "MacOS", "installer"),
                        f"#!/bin/sh\n{output}\n")
        peak_path = os.path.join(case.dir, "peak-kib")
        status, _, err = case.run("--unattended", "--no-launch",
                                  wrap=("/usr/bin/time", "-f", "%M", "-o", peak_path))
        check(status == 0, f"{name} tool: installed, exit 0 (got {status})")
        results = [line for line in err if "] execute result = " in line]
        check(len(results) == 1, f"{name} tool: one result line ({len(results)})")
        peaks[name] = int(open(peak_path).read().split()[-1])
        print(f"peak memory of the wizard, {name} tool: {peaks[name]} KiB")
        if name == "loud":
            text = results[0].split("] execute result = ", 1)[1]
            note = f"[{100000040 - 65536} bytes of output left out] "  # 100 MB, a break, the last line
            check(text.startswith(note) and text.endswith("\\ninstaller: The install was successful.")
                  and len(text) < 65536 + len(note) + 2,
                  f"loud tool: the last 64 KiB with the note ({text[:80]!r}, {len(text)})")
    check(peaks["loud"] < peaks["quiet"] + 32 * 1024,
          f"100 MB of tool output: peak {peaks['loud']} KiB against {peaks['quiet']} KiB")


def check_rights_refused(build, work, collector):
    """A normal account: pkexec (a fake first on PATH) answers as polkit does when the prompt
    is dismissed or the rules say no."""
    if shutil.which("setpriv") is None:
        raise unittest.SkipTest("the normal-account cases need setpriv")
    for name, text, code, pkexec_line in [
        ("dismissed", "Error executing command as another user: Request dismissed", 126,
         "SetupWizard: the administrator password request was dismissed; "
         "Quorvane Hub was not installed"),
        ("refused", "Error executing command as another user: Not authorized", 127,
         "SetupWizard: administrator rights were refused; Quorvane Hub was not installed"),
    ]:
        case = Case(build, work, name, collector)
        make_executable(os.path.join(case.fakebin, "pkexec"),
                        f'#!/bin/sh\necho "{text}" >&2\n'
                        f'echo "This incident has been reported." >&2\nexit {code}\n')
        for root, dirs, files in os.walk(case.dir):
            os.chmod(root, 0o755)
        shutil.chown(case.home, NOBODY, NOBODY)
        before = len(collector.reports())
        status, _, err = case.run("--unattended", account=NOBODY)
        check(status == 3, f"{name}: administrator rights not granted: exit 3 (got {status})")
        check(log_has(err, f"pkexec error = {text}"), f"{name}: pkexec's words in the log")
        check(err[-1] == pkexec_line, f"{name}: the outcome line ({err[-1:]})")
        names = new_reports(collector, before)
        check(names == ["Install-step1", "Install-step2", "Install-step999"],
              f"{name}: reports ({names})")
        check(not os.path.exists(case.hub), f"{name}: nothing installed")


def check_command_line(build, work, collector):
    case = Case(build, work, "cli", collector)
    info_path = os.path.join(case.app, "Contents", "Info.plist")
    info = read_plist(info_path)
    info["CFBundleShortVersionString"] = "9.8.7-e2e"
    write_plist(info_path, info)

    status, out, err = case.run("--version")
    check((status, out) == (0, "SetupWizard 9.8.7-e2e\n") and not err,
          f"--version prints the bundle's version on stdout ({status}, {out!r})")
    status, out, err = case.run("--help")
    check(status == 0 and out.startswith("Usage: SetupWizard") and "--unattended" in out and
          "--no-launch" in out and not err, "--help prints the usage on stdout, exit 0")

    before = len(collector.reports())
    for args in (["--bogus"], ["--unattended", "--frobnicate"], ["--no-launch"], ["extra"]):
        status, out, err = case.run(*args)
        check(status == 2 and not out and err and err[0].startswith("SetupWizard: ") and
              log_has(err, "Usage: SetupWizard"), f"{args}: usage on stderr, exit 2")
    time.sleep(2)
    check(len(collector.reports()) == before, "bad usage: no report arrives")
    check(os.listdir(case.home) == [] and os.listdir(case.install) == [],
          "bad usage: no file written, nothing installed")


class Unattended(swtest.CheckedCase):
    """One report collector for all cases; each case makes its own bundle (see Case)."""

    @classmethod
    def setUpClass(cls):
        swtest.skip_unless_tools("bsdtar", "cpio", "openssl")
        if os.geteuid() != 0:
            raise unittest.SkipTest("the unattended install runs as root (the installer writes as root)")
        cls.build = swtest.options.build
        cls.work = tempfile.mkdtemp(prefix="sw-unattended-")
        os.chmod(cls.work, 0o755)
        os.environ.update(swtest.sanitizer_env(cls.work))  # the normal-account cases read them too
        cls.collector = None
        try:
            cls.collector = swtest.Collector(cls.build, cls.work)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        swtest.tear_down([cls.collector] if cls.collector else [], cls.work, swtest.options.keep)

    def test_command_line(self):
        check_command_line(self.build, self.work, self.collector)

    def test_trial_install(self):
        type(self).trial = check_trial_install(self.build, self.work, self.collector,
                                               expected_machine_id())

    def test_hub_installed_at_the_package_build(self):
        self.assertIsNotNone(getattr(self, "trial", None), "needs test_trial_install's installation")
        check_hub_installed(self.trial, self.collector)

    def test_failing_install(self):
        check_failing_install(self.build, self.work, self.collector)

    def test_nesting_inputs(self):
        check_nesting_inputs(self.build, self.work, self.collector)

    def test_large_tool_output(self):
        check_large_tool_output(self.build, self.work, self.collector)

    def test_rights_refused(self):
        check_rights_refused(self.build, self.work, self.collector)

    def test_signed_package(self):
        check_signed_package(self.build, self.work, self.collector)


CASES = {name[len("test_"):]: f"Unattended.{name}"
         for name in unittest.TestLoader().getTestCaseNames(Unattended)}

if __name__ == "__main__":
    sys.exit(swtest.main(CASES, description=__doc__))
