#!/usr/bin/env python3
"""The demo command (scripts/run.sh) and the packager's try-out (scripts/try-bundle.sh), run
as a user runs them, headless, on a built tree. Every run gets scratch folders of its own and
HOME points at an empty scratch home that must stay empty.

  failing    the demo with a package the installer refuses ends by itself within its bound,
             says so on its last line, and the service still gets the final report
  parallel   two demos at once both install, launch and report, each in its own folder
  tryout     the try-out on a copied bundle (its own report key and a placeholder endpoint)
             prints the reports deciphered and leaves the original bundle as it was, also when
             the screenshot tool fails
  normal     the demo as a normal account (root only: it switches to one with setpriv) from a
             copy of the tree that account owns, no display, no sudo: the install step goes
             through the wizard's root path as root of a user namespace; every file stays the
             account's, the account removes the run folder, no runtime folder is left in /tmp;
             then the same under sudo (SUDO_UID): build/ is handed back; and a missing
             package without sudo ends with the line that names it
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import swtest  # noqa: E402
from swtest import Failure, check, read_plist, sanitizer_env, scaled, write_plist  # noqa: E402

SRC = swtest.SOURCE


def names_in(jsonl):
    with open(jsonl) as f:
        return [json.loads(l)["report"]["UserActivityLog"]["Name"] for l in f if l.strip()]


def processes_under(folder):
    """PIDs of running programs whose executable lies inside folder."""
    found = []
    for p in os.listdir("/proc"):
        if p.isdigit():
            try:
                if os.readlink(f"/proc/{p}/exe").startswith(folder + os.sep):
                    found.append(int(p))
            except OSError:
                pass
    return found


def start(cmd, env, log_path):
    log = open(log_path, "w")
    return subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=log,
                            stderr=subprocess.STDOUT, start_new_session=True), log


def finish(proc, log, bound):
    """Waits for a script at most bound seconds (killing its group after that); returns its
    status, the seconds it took and its output."""
    t0 = time.monotonic()
    try:
        proc.wait(bound)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, 9)
        proc.wait()
        log.close()
        raise Failure(f"{proc.args} still running after {bound} s:\n" + open(log.name).read()[-3000:])
    log.close()
    return proc.returncode, time.monotonic() - t0, open(log.name).read()


def last_line(text):
    lines = text.strip().splitlines()
    return lines[-1] if lines else ""


def demo(build, work, name, env, *extra):
    cmd = ["bash", os.path.join(SRC, "scripts", "run.sh"), "--build", build, "--headless",
           "--dir", os.path.join(work, name), *extra]
    return start(cmd, env, os.path.join(work, name + ".out"))


def check_no_leftovers(folder, home, wizard_log=None):
    check(processes_under(folder) == [], f"nothing started from {os.path.basename(folder)} still runs")
    check(os.listdir(home) == [], "the caller's HOME stayed untouched")
    tmp = os.environ["TMPDIR"]
    check([n for n in os.listdir(tmp) if n.startswith("SetupWizard-runtime-")] == [],
          "the wizard removed its runtime folder")
    if wizard_log:
        check("XDG_RUNTIME_DIR" not in open(wizard_log, errors="replace").read(),
              "no runtime-folder warning in the wizard's log")


def case_failing(build, work, env, home):
    timeout = 60
    proc, log = demo(build, work, "failing", env, "--broken-package", "--timeout", str(timeout))
    status, secs, out = finish(proc, log, timeout + 60)
    run = os.path.join(work, "failing")
    check(status == 1, f"a failed installation: status 1 ({status})")
    check(secs < timeout + 40, f"ended within its bound ({secs:.0f} s < {timeout + 40} s)")
    line = last_line(out)
    check(line.startswith("Demo FAILED: ") and "installation failed" in line
          and os.path.join(run, "wizard.log") in line,
          f"the last line says what went wrong and where to look ({line})")
    names = names_in(os.path.join(run, "reports.jsonl"))
    check(names[:2] == ["Install-step1", "Install-step2"] and names[-1] == "Install-step999",
          f"the wizard was stopped and its last report reached the report service ({names})")
    check(not os.path.exists(os.path.join(run, "install", "Quorvane Hub.app")), "nothing installed")
    check_no_leftovers(run, home, os.path.join(run, "wizard.log"))


def case_parallel(build, work, env, home):
    runs = [demo(build, work, n, env, "--timeout", "240") for n in ("one", "two")]
    results = [finish(p, l, scaled(300)) for p, l in runs]
    ids = set()
    for name, (status, secs, out) in zip(("one", "two"), results):
        run = os.path.join(work, name)
        hub = os.path.join(run, "install", "Quorvane Hub.app")
        line = last_line(out)
        check(status == 0 and line.startswith("Demo done in ") and f"installed {hub}," in line
              and "launched the hub with /LITE PID=1234@VID=5" in line
              and "(Install-step1, Install-step2, Install-step3)" in line,
              f"demo {name}: installed, launched, reported ({line})")
        check(names_in(os.path.join(run, "reports.jsonl")) ==
              ["Install-step1", "Install-step2", "Install-step3"], f"demo {name}: its own report service")
        bundle_id = read_plist(os.path.join(hub, "Contents", "Info.plist"))["CFBundleIdentifier"]
        ids.add(bundle_id)
        agent = read_plist(os.path.join(run, "home", "Library", "Preferences",
                                        bundle_id + ".launchAgents.plist"))
        check(agent["ProgramArguments"][0].startswith(hub + "/"),
              f"demo {name}: the login agent names its own hub")
        with open(os.path.join(run, "home", "Library", "Logs", "Quorvane Hub.log")) as f:
            check(f.read().splitlines()[1:] == ["/LITE", "PID=1234@VID=5"],
                  f"demo {name}: its hub started once, with its arguments")
        check("(written by this run)" in out and "found from an earlier run" not in out,
              f"demo {name}: the summary says its lists were written by this run")
        check_no_leftovers(run, home, os.path.join(run, "wizard.log"))
    check(len(ids) == 2, f"each demo has a bundle identifier of its own ({sorted(ids)})")

    # A second run in the same folder finds the hub and the lists from the first one.
    proc, log = demo(build, work, "one", env, "--timeout", "240")
    status, _, out = finish(proc, log, scaled(300))
    line = last_line(out)
    check(status == 0 and "found " in line and "already installed" in line
          and "launched the hub with /LITE" in line, f"a second run finds the hub ({line})")
    check(out.count("(found from an earlier run, not rewritten)") == 2,
          "a second run says both lists are from the earlier run")
    hub_part = out.split("== The hub", 1)[1]
    check(hub_part.count("started with 2 arguments") == 1,
          "a second run shows only its own hub log lines")


def make_bundle(build, work):
    """A copied bundle with a package of its own (the demo's recipe) installing into work."""
    bundle_id = f"com.quorvane.hub.try{uuid.uuid4().hex[:8]}"
    install = os.path.join(work, "tryout-install")
    stage = os.path.join(work, "tryout-stage")
    os.makedirs(stage)
    hub = os.path.join(stage, "Quorvane Hub.app")
    shutil.copytree(os.path.join(build, "demo", "Quorvane Hub.app"), hub, symlinks=True)
    info = read_plist(os.path.join(hub, "Contents", "Info.plist"))
    info["CFBundleIdentifier"] = bundle_id
    write_plist(os.path.join(hub, "Contents", "Info.plist"), info)

    app = os.path.join(work, "packager", "SetupWizard.app")
    shutil.copytree(os.path.join(build, "SetupWizard.app"), app, symlinks=True)
    res = os.path.join(app, "Contents", "Resources")
    patch = read_plist(os.path.join(res, "PatchSetup.plist"))
    subprocess.run(["sh", os.path.join(SRC, "demo", "package", "make-package.sh"), hub,
                    os.path.join(SRC, "demo", "package"), bundle_id + ".pkg",
                    patch["Product Build"], install, os.path.join(stage, "work"),
                    os.path.join(res, "PreInstallQVL.pkg")], check=True,
                   env=dict(os.environ, PACKAGE_BUILDER=os.path.join(build, "bin", "package-builder")))
    installed = os.path.join(install, "Quorvane Hub.app")
    patch.update({"Main Program": installed, "Bundle ID": bundle_id,
                  "Plist Path": installed + "/Contents/Resources/com.quorvane.hub.plist"})
    write_plist(os.path.join(res, "PatchSetup.plist"), patch)
    settings = read_plist(os.path.join(res, "SetupWizardSetting.plist"))
    settings.update({"Report Endpoint": "https://reports.invalid/installer/log",
                     "Report Key": "packager-key-7e1"})
    write_plist(os.path.join(res, "SetupWizardSetting.plist"), settings)
    return app, installed


def case_tryout(build, work, env, home):
    app, installed = make_bundle(build, work)
    settings = os.path.join(app, "Contents", "Resources", "SetupWizardSetting.plist")
    before = open(settings, "rb").read()
    run = os.path.join(work, "tryout")
    # A screenshot tool that fails costs only the pictures: the run goes on to its summary.
    fakebin = os.path.join(work, "fakebin")
    os.makedirs(fakebin)
    with open(os.path.join(fakebin, "import"), "w") as f:
        f.write("#!/bin/sh\necho 'import: unable to grab' >&2\nexit 1\n")
    os.chmod(os.path.join(fakebin, "import"), 0o755)
    env = dict(env, PATH=fakebin + os.pathsep + env.get("PATH", "/usr/bin:/bin"))
    proc, log = start(["bash", os.path.join(SRC, "scripts", "try-bundle.sh"), "--headless",
                       "--build", build, "--dir", run, "--timeout", "240", app],
                      env, os.path.join(work, "tryout.out"))
    status, _, out = finish(proc, log, scaled(300))
    line = last_line(out)
    check(status == 0 and line.startswith("Try-out done in ") and f"installed {installed}," in line
          and "(Install-step1, Install-step2, Install-step3)" in line,
          f"the try-out's last line ({line})")
    reports = [json.loads(l) for l in open(os.path.join(run, "reports.jsonl")) if l.strip()]
    guid = reports[0]["report"]["UserActivityInfo"]["GUID"]
    shown = [l for l in out.splitlines() if f"GUID={guid}" in l]
    check([l.split()[1] for l in shown] == ["Install-step1", "Install-step2", "Install-step3"]
          and all("PID=1234 VID=5" in l for l in shown),
          "the deciphered reports are printed, under the bundle's own report key")
    check(os.listdir(os.path.join(run, "shots")) == [] and "screenshot:" not in out,
          "no screenshot taken, and still the summary and its last line")
    check(open(settings, "rb").read() == before, "the packager's bundle is left as it was")
    check(os.path.isdir(os.path.join(run, "home", "Library", "Preferences")),
          "the wizard ran with the try-out's scratch HOME")
    check_no_leftovers(os.path.dirname(installed), home)


NORMAL_UID = 65534  # nobody: an account with no rights of its own


def as_account(argv):
    return ["setpriv", f"--reuid={NORMAL_UID}", f"--regid={NORMAL_UID}", "--clear-groups", "--",
            *argv]


def copy_tree_for(build, dest):
    """The parts of the source tree and of the build that the demo command uses, copied into
    dest and given to the account (the real tree may sit in a folder only root can enter)."""
    for part in ("scripts", "demo", os.path.join("tests", "support", "swtest.py")):
        source = os.path.join(SRC, part)
        if os.path.isdir(source):
            shutil.copytree(source, os.path.join(dest, part), symlinks=True)
        else:  # the scripts' property-list helper imports the support module
            os.makedirs(os.path.dirname(os.path.join(dest, part)), exist_ok=True)
            shutil.copy2(source, os.path.join(dest, part))
    built = os.path.join(dest, "built")
    for part in ("SetupWizard.app", os.path.join("demo", "Quorvane Hub.app")):
        shutil.copytree(os.path.join(build, part), os.path.join(built, part), symlinks=True)
    os.makedirs(os.path.join(built, "bin"))
    shutil.copytree(os.path.join(build, "lib"), os.path.join(built, "lib"), symlinks=True)
    service = os.path.join(built, "bin", "report-service")
    shutil.copy2(os.path.join(build, "bin", "report-service"), service)
    subprocess.run(["patchelf", "--set-rpath", "$ORIGIN/../lib", service], check=True)
    # The demo recipe packs the hub with the build's package builder.
    shutil.copy2(os.path.join(build, "bin", "package-builder"), os.path.join(built, "bin"))
    subprocess.run(["chown", "-R", f"{NORMAL_UID}:{NORMAL_UID}", dest], check=True)
    return built


def owned_by_others(folder):
    found = []
    for root, dirs, files in os.walk(folder):
        for n in dirs + files + [""]:
            p = os.path.join(root, n)
            if os.lstat(p).st_uid != NORMAL_UID:
                found.append(p)
    return found


def case_normal(build, work, env, home):
    if os.geteuid() != 0 or not shutil.which("setpriv") or not shutil.which("patchelf"):
        raise unittest.SkipTest("switching to a normal account needs root, setpriv and patchelf")
    probe = subprocess.run(as_account(["unshare", "--user", "--map-root-user", "--mount", "true"]),
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if probe.returncode != 0:
        raise unittest.SkipTest("this kernel makes no user namespace for a normal account")
    os.chmod(work, 0o755)
    tree = os.path.join(work, "account-tree")
    built = copy_tree_for(build, tree)
    account_home = os.path.join(work, "account-home")
    tmp = os.path.join(work, "account-tmp")
    for d in (account_home, tmp):
        os.makedirs(d)
        os.chown(d, NORMAL_UID, NORMAL_UID)
    account_env = {"PATH": "/usr/local/bin:/usr/bin:/bin", "HOME": account_home, "LANG": "C.UTF-8",
                   "USER": "nobody", "LOGNAME": "nobody", "TMPDIR": tmp, **sanitizer_env(work)}
    log_path = os.path.join(work, "normal.out")
    log = open(log_path, "w")
    proc = subprocess.Popen(as_account(["bash", os.path.join(tree, "scripts", "run.sh"),
                                        "--build", built, "--timeout", "240"]),
                            env=account_env, cwd=account_home, stdin=subprocess.DEVNULL,
                            stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    status, _, out = finish(proc, log, scaled(300))
    line = last_line(out)
    check(status == 0 and line.startswith("Demo done in ") and "launched the hub with /LITE" in line
          and "(Install-step1, Install-step2, Install-step3)" in line,
          f"a normal account's demo installs, launches and reports with no sudo and no display ({line})")
    runs = os.path.join(tree, "build", "demo-runs")
    (run,) = [os.path.join(runs, n) for n in os.listdir(runs)]
    hub = os.path.join(run, "install", "Quorvane Hub.app")
    check(os.path.isfile(os.path.join(hub, "Contents", "Info.plist")), "the hub is installed in the run folder")
    check("execute result = " in open(os.path.join(run, "wizard.log"), errors="replace").read(),
          "the installer tool ran (the wizard's root path, not a skipped step)")
    check(owned_by_others(run) == [], "every file of the run belongs to the account")
    check(processes_under(tree) == [], "nothing started from the run still runs")
    check(os.listdir(tmp) == [] and not os.path.exists(f"/tmp/runtime-{NORMAL_UID}")
          and not os.path.exists("/tmp/runtime-nobody"), "no runtime folder is left behind")
    r = subprocess.run(as_account(["rm", "-rf", runs]), env=account_env, cwd=account_home)
    check(r.returncode == 0 and not os.path.exists(runs), "the account removes build/demo-runs")

    # The same account through sudo: the root run's files, its installed hub among them, are
    # handed back when it ends.
    sudo_env = dict(account_env, HOME=account_home, SUDO_UID=str(NORMAL_UID),
                    SUDO_GID=str(NORMAL_UID), SUDO_USER="nobody")
    log = open(os.path.join(work, "sudo.out"), "w")
    proc = subprocess.Popen(["bash", os.path.join(tree, "scripts", "run.sh"), "--build", built,
                             "--timeout", "240"], env=sudo_env, cwd=account_home,
                            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                            start_new_session=True)
    status, _, out = finish(proc, log, scaled(300))
    check(status == 0 and last_line(out).startswith("Demo done in "),
          f"the demo under sudo ({last_line(out)})")
    check(owned_by_others(os.path.join(tree, "build")) == [],
          "under sudo every file of build/ is handed back to the invoking account")
    r = subprocess.run(as_account(["rm", "-rf", runs]), env=account_env, cwd=account_home)
    check(r.returncode == 0 and not os.path.exists(runs),
          "the account removes build/demo-runs after a run under sudo")

    # Where no user namespace can be made (an unshare that fails first on PATH): the run ends
    # at once with one line that says so and what to run instead.
    nouserns = os.path.join(work, "no-userns")
    os.makedirs(nouserns)
    with open(os.path.join(nouserns, "unshare"), "w") as f:
        f.write("#!/bin/sh\necho 'unshare: Operation not permitted' >&2\nexit 1\n")
    os.chmod(os.path.join(nouserns, "unshare"), 0o755)
    os.chmod(nouserns, 0o755)
    r = subprocess.run(as_account(["bash", os.path.join(tree, "scripts", "run.sh"), "--build", built]),
                       env=dict(account_env, PATH=nouserns + ":" + account_env["PATH"]),
                       cwd=account_home, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True, timeout=scaled(120))
    line = last_line(r.stdout)
    check(r.returncode == 1 and line.startswith("Demo FAILED: this machine makes no user namespace")
          and "sudo bash scripts/run.sh" in line and "--window" in line,
          f"no user namespace: one last line with what to run instead ({line})")
    check(processes_under(tree) == [], "nothing left running after the refused run")

    # A package missing, no sudo: one last line with the packages and the command, status 1.
    r = subprocess.run(as_account(["bash", os.path.join(tree, "scripts", "run.sh")]),
                       env=dict(account_env, SW_DEPS_EXTRA="sw-no-such-package"), cwd=account_home,
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       text=True, timeout=scaled(120))
    line = last_line(r.stdout)
    wanted = "missing Debian packages: sw-no-such-package;"
    check(r.returncode == 1 and wanted in line
          and "apt-get install -y --no-install-recommends sw-no-such-package" in line,
          f"a missing package without sudo: the last line says what and how ({line})")


class Demo(unittest.TestCase):
    """Each case runs in scratch folders of its own: a caller's HOME that must stay untouched
    and a TMPDIR that shows what the wizard left behind."""

    @classmethod
    def setUpClass(cls):
        swtest.skip_unless_tools("Xvfb", "xdotool", "bsdtar", "cpio", "import")

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix=f"sw-demo-{self._testMethodName[5:]}-")
        self.home = os.path.join(self.work, "caller-home")
        os.makedirs(self.home)
        # The wizard's runtime folder goes under TMPDIR: a scratch one shows what is left.
        self.saved_tmpdir = os.environ.get("TMPDIR")
        os.environ["TMPDIR"] = os.path.join(self.work, "tmp")
        os.makedirs(os.environ["TMPDIR"])
        self.env = dict(os.environ, HOME=self.home)
        for var in ("DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "SSL_CERT_FILE", "XDG_RUNTIME_DIR"):
            self.env.pop(var, None)

    def tearDown(self):
        for pid in processes_under(self.work):
            try:
                os.kill(pid, 9)
            except OSError:
                pass
        if self.saved_tmpdir is None:
            os.environ.pop("TMPDIR", None)
        else:
            os.environ["TMPDIR"] = self.saved_tmpdir
        if not swtest.options.keep:
            shutil.rmtree(self.work, ignore_errors=True)

    def run_case(self, case):
        try:
            case(swtest.options.build, self.work, self.env, self.home)
        except (Failure, subprocess.SubprocessError, OSError, KeyError, IndexError, ValueError) as e:
            swtest.report_failure(e, self.work, endings=(".out", "wizard.log", "service.log"),
                                  tail=3000)
            raise

    def test_failing(self):
        self.run_case(case_failing)

    def test_parallel(self):
        self.run_case(case_parallel)

    def test_tryout(self):
        self.run_case(case_tryout)

    def test_normal(self):
        self.run_case(case_normal)


if __name__ == "__main__":
    sys.exit(swtest.main({n: f"Demo.test_{n}" for n in ("failing", "parallel", "tryout", "normal")},
                         description=__doc__))
