#!/usr/bin/env python3
"""The install step as a normal account meets it: the real program, the real pkexec, a real
system bus and a real polkit authority that this test starts itself.

Runs as root and makes a private mount namespace (unshare --mount --propagation private): a
scratch folder is bound over /run/dbus (so `dbus-daemon --system` listens there and pkexec
finds it), another over /etc/polkit-1/rules.d (the test's rules), and copies of /etc/passwd and
/etc/group with the test accounts over the originals. Nothing of the machine's bus, rules or
accounts changes; the mounts end with the namespace. Every program is started here and ended
by its own PID. The wizards run as the test accounts (setpriv), with a scratch HOME each; the
package installs into a scratch folder.

Accounts and what the rules answer for them (the accounts have no login session, so the rules
answer for the account itself): swyes is authorized, swno is refused, swask must authenticate
as an administrator (a test agent registered for the wizard's process answers Cancel); swother
only owns a running copy of the product.

Cases, in this order:
  no authority: no bus at all; the log line with pkexec's reason, back on the welcome text;
  refused: the refusal in pkexec's words, back on the welcome text, Next tries again, nothing
      installed;
  no agent: authentication required, no agent and no terminal; pkexec's reason, 127;
  cancelled: the agent is asked and cancels; the password-required line and -128;
  command's own 126: authorized, the installer tool itself exits 126; "execute error number =
      126" and no pkexec line;
  authorized: installed as root, the hub starts as the account, the reports in order; the
      account's own running copy got the quit request, swother's copy is left running;
  the wizard as root: the quit request reaches root's own copy, not swother's.
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from whole_program_test import (REPORT_KEY, Collector, Display, Failure, check,  # noqa: E402
                                fake_profiler, make_executable, make_package, sanitizer_env, scaled,
                                stop_process, wait_for, write_plist, xdotool)

HERE = os.path.dirname(os.path.abspath(__file__))
SYSTEM_PYTHON = "/usr/bin/python3"  # Debian's, with python3-dbus and python3-gi
POLKITD = "/usr/lib/polkit-1/polkitd"
GROUP = ("swtest", 64010)
ACCOUNTS = {"swyes": 64011, "swno": 64012, "swask": 64013, "swother": 64014}
PRODUCT_BUILD = "3.1.7"

RULES = """// Written by the SetupWizard polkit test, inside its own mount namespace.
polkit.addRule(function(action, subject) {
    if (action.id != "org.freedesktop.policykit.exec") return polkit.Result.NOT_HANDLED;
    if (subject.user == "swyes") return polkit.Result.YES;
    if (subject.user == "swno") return polkit.Result.NO;
    if (subject.user == "swask") return polkit.Result.AUTH_ADMIN;
    return polkit.Result.NOT_HANDLED;
});
"""


def log_texts(path):
    """The texts of the program's log lines (what follows "SetupWizard[pid:tid] ")."""
    texts = []
    with open(path, errors="replace") as f:
        for line in f:
            mark = line.find("] ")
            if "SetupWizard[" in line and mark >= 0:
                texts.append(line[mark + 2:].rstrip("\n"))
    return texts


def install_lines(path):
    return [t for t in log_texts(path)
            if t.startswith(("execute ", "pkexec error", "compile error", "install error"))]


class Proc:
    """A program started here, ended by its own PID."""

    def __init__(self, argv, log, **kw):
        self.log = open(log, "w")
        self.proc = subprocess.Popen(argv, stdout=self.log, stderr=subprocess.STDOUT, **kw)
        self.pid = self.proc.pid

    def stop(self):
        stop_process(self.proc)
        self.log.close()


class Namespace:
    def __init__(self, work):
        self.work = work
        self.procs = []
        self.bus = None
        self.polkitd = None

    def bind(self, source, target):
        subprocess.run(["mount", "--bind", source, target], check=True)

    def setup(self):
        # The accounts exist only here: copies of the account files with them added.
        etc = os.path.join(self.work, "etc")
        os.makedirs(etc)
        with open("/etc/passwd") as f:
            passwd = f.read()
        with open("/etc/group") as f:
            group = f.read()
        for name, uid in ACCOUNTS.items():
            home = self.home(name)
            os.makedirs(home)
            os.chown(home, uid, GROUP[1])
            passwd += f"{name}:x:{uid}:{GROUP[1]}:SetupWizard test:{home}:/bin/sh\n"
        group += f"{GROUP[0]}:x:{GROUP[1]}:\n"
        for name, text in (("passwd", passwd), ("group", group)):
            path = os.path.join(etc, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o644)
            self.bind(path, f"/etc/{name}")
        # An empty /run/dbus: no system bus until the test starts one.
        run_dbus = os.path.join(self.work, "run-dbus")
        os.makedirs(run_dbus)
        os.chmod(run_dbus, 0o755)
        self.bind(run_dbus, "/run/dbus")
        rules = os.path.join(self.work, "rules.d")
        os.makedirs(rules)
        os.chmod(rules, 0o755)
        with open(os.path.join(rules, "00-setupwizard-test.rules"), "w") as f:
            f.write(RULES)
        self.bind(rules, "/etc/polkit-1/rules.d")

    def home(self, name):
        return os.path.join(self.work, "homes", name)

    def start_authority(self):
        self.bus = Proc(["dbus-daemon", "--system", "--nofork", "--nopidfile"],
                        os.path.join(self.work, "dbus-daemon.log"))
        self.procs.append(self.bus)
        wait_for(lambda: os.path.exists("/run/dbus/system_bus_socket"), 20, "the system bus")
        self.polkitd = Proc([POLKITD, "--no-debug"], os.path.join(self.work, "polkitd.log"))
        self.procs.append(self.polkitd)

        def owned():
            r = subprocess.run(
                ["dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.DBus",
                 "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                 "string:org.freedesktop.PolicyKit1"],
                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            return "boolean true" in r.stdout
        wait_for(owned, 30, "polkitd on the system bus")
        check(self.polkitd.proc.poll() is None, "the test's polkitd owns org.freedesktop.PolicyKit1")

    def as_account(self, name, argv, log, env, cwd=None):
        uid = ACCOUNTS[name]
        # A session of its own: no controlling terminal, as a program started from a desktop.
        p = Proc(["setpriv", f"--reuid={uid}", f"--regid={GROUP[1]}", "--clear-groups", "--", *argv],
                 log, env=env, cwd=cwd or self.home(name), start_new_session=True)
        self.procs.append(p)
        return p

    def stop_all(self):
        # A hub the wizard started is ended by the PID it wrote down.
        hub_args = os.path.join(self.home("swyes"), "hub-args.txt")
        if os.path.exists(hub_args):
            try:
                os.kill(int(open(hub_args).read().splitlines()[0].split("=")[1]), signal.SIGTERM)
            except (OSError, ValueError, IndexError):
                pass
        # The bus first, so nothing is left to start another polkitd; then each by its PID.
        for p in ([self.bus] if self.bus else []) + list(reversed(self.procs)):
            try:
                p.stop()
            except Exception:
                pass


def real_uid(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Uid:"):
                return int(line.split()[1])
    return None


def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False


def window_image(env, win):
    subprocess.run(["xdotool", "windowfocus", "--sync", win], env=env, timeout=scaled(10))
    time.sleep(0.7)
    return subprocess.run(["import", "-window", win, "rgb:-"], env=env, check=True, timeout=scaled(30),
                          stdout=subprocess.PIPE).stdout


def window_of(env, tag, proc=None):
    """The wizard's window (a machine under load may take a while to show it); a wizard that
    has ended without one fails at once, with its status."""
    def shown():
        if proc is not None and proc.poll() is not None:
            raise Failure(f"{tag}: the wizard ended (status {proc.returncode}) without a window")
        return subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "Setup"], env=env,
                              stdout=subprocess.PIPE, text=True).stdout.split()
    return wait_for(shown, 90, f"{tag}: the wizard window")[0]


def press_return(env, win):
    subprocess.run(["xdotool", "windowfocus", "--sync", win], env=env, timeout=scaled(10))
    xdotool(env, "key", "--clearmodifiers", "Return")


def start_running_copy(ns, name, bundle_id):
    """A running copy of the product owned by the account: a bundle with the product's
    identifier whose executable (a copy of /bin/sh) writes TERM to a file on a quit request."""
    folder = os.path.join(ns.work, "running", name)
    app = os.path.join(folder, "Quorvane Hub.app")
    os.makedirs(os.path.join(app, "Contents", "MacOS"))
    write_plist(os.path.join(app, "Contents", "Info.plist"),
                {"CFBundleIdentifier": bundle_id, "CFBundleExecutable": "Quorvane Hub"})
    exe = os.path.join(app, "Contents", "MacOS", "Quorvane Hub")
    shutil.copy("/bin/sh", exe)
    for d in (folder, os.path.join(ns.work, "running")):
        os.chmod(d, 0o755)
    os.chown(folder, ACCOUNTS.get(name, 0), GROUP[1] if name in ACCOUNTS else 0)
    term = os.path.join(folder, "term")
    script = f"trap 'echo TERM > {term}; exit 0' TERM; while :; do sleep 0.1; done"
    argv, log = [exe, "-c", script], os.path.join(ns.work, f"copy-{name}.log")
    if name == "root":
        p = Proc(argv, log, env={"PATH": "/usr/bin:/bin"}, cwd="/")
        ns.procs.append(p)
    else:
        p = ns.as_account(name, argv, log, env={"PATH": "/usr/bin:/bin"}, cwd="/")
    wait_for(lambda: os.path.realpath(f"/proc/{p.pid}/exe") == os.path.realpath(exe), 20,
             f"{name}'s running copy")
    return p, term


def inside(build, work):
    ns = Namespace(work)
    try:
        ns.setup()
        check(open("/etc/passwd").read().count("SetupWizard test") == len(ACCOUNTS),
              "the test accounts exist inside the namespace")
        fakebin = os.path.join(work, "fakebin")
        install = os.path.join(work, "install")
        os.makedirs(fakebin)
        os.makedirs(install)
        bundle_id = f"com.quorvane.hub.polkit{uuid.uuid4().hex[:8]}"
        fake_profiler(fakebin, work)
        package = make_package(work, install, bundle_id)
        hub = os.path.join(install, "Quorvane Hub.app")
        collector = Collector(build, work)
        ns.procs.append(collector)
        display = Display(work)
        ns.procs.append(display)

        def make_bundle(name, own_installer=None):
            app = os.path.join(work, "bundles", name, "SetupWizard.app")
            shutil.copytree(os.path.join(build, "SetupWizard.app"), app, symlinks=True)
            res = os.path.join(app, "Contents", "Resources")
            shutil.copy(package, os.path.join(res, "PreInstallQVL.pkg"))
            write_plist(os.path.join(res, "PatchSetup.plist"), {
                "Main Program": hub, "Bundle ID": bundle_id, "Product Build": PRODUCT_BUILD,
                "Plist Path": os.path.join(hub, "Contents", "Resources", "hub.plist"),
                "Version Code": "310", "NewBase Title": "Hub", "VersionMajor": "3",
                "VersionMinor": "1", "PRODUCT": "Quorvane Hub", "Product Title": "Quorvane Hub",
                "Language": "English", "Language ID": "1", "Check Update Edition": "2", "EM2": "",
            })
            write_plist(os.path.join(res, "SetupWizardSetting.plist"), {
                "Product Name": "Example Studio", "PID": "1234", "VID": 5,
                "Report Endpoint": f"https://127.0.0.1:{collector.port}/installer/log",
                "Report Key": REPORT_KEY,
            })
            if own_installer is not None:
                make_executable(os.path.join(app, "Contents", "MacOS", "installer"), own_installer)
            return app

        bundle = make_bundle("plain")
        os.chmod(work, 0o755)
        for d in ("bundles", "collector"):
            subprocess.run(["chmod", "-R", "a+rX", os.path.join(work, d)], check=True)

        sanitizers = sanitizer_env(work)

        def wizard_env(name):
            env = {"HOME": ns.home(name), "PATH": fakebin + ":/usr/bin:/bin", "USER": name,
                   "LOGNAME": name, "SHELL": "/bin/sh", "LANG": "C.UTF-8",
                   "DISPLAY": display.name, "SSL_CERT_FILE": collector.ca, "QT_QPA_PLATFORM": "xcb"}
            env.update(sanitizers)
            return env

        xenv = {"DISPLAY": display.name, "PATH": "/usr/bin:/bin"}

        def start_wizard(name, app, tag):
            log = os.path.join(work, f"wizard-{tag}.log")
            p = ns.as_account(name, [os.path.join(app, "Contents", "MacOS", "SetupWizard")], log,
                              env=wizard_env(name))
            win = window_of(xenv, tag, p.proc)
            wait_for(lambda: "Install-step1" in collector.names()[len_before[0]:], 30,
                     f"{tag}: the Install-step1 report")
            return p, log, win

        def refused_case(tag, name, expected, agent=None):
            """Return on the welcome text; the install step fails with the expected lines, the
            window shows the welcome text again, Next tries again, nothing is installed."""
            len_before[0] = len(collector.names())
            wizard, log, win = start_wizard(name, bundle, tag)
            check(real_uid(wizard.pid) == ACCOUNTS[name], f"{tag}: the wizard runs as {name}")
            if agent:
                agent(wizard)
            welcome = window_image(xenv, win)
            press_return(xenv, win)
            wait_for(lambda: len(install_lines(log)) >= len(expected), 60, f"{tag}: the failure")
            time.sleep(0.5)
            check(install_lines(log) == expected, f"{tag}: the log lines {install_lines(log)}")
            check(window_image(xenv, win) == welcome, f"{tag}: the window shows the welcome text again")
            press_return(xenv, win)
            wait_for(lambda: len(install_lines(log)) >= 2 * len(expected), 60, f"{tag}: the retry")
            time.sleep(0.5)
            check(install_lines(log) == expected * 2, f"{tag}: Next was enabled and tried again")
            check(os.listdir(install) == [], f"{tag}: nothing installed")
            wizard.stop()
            return log

        len_before = [0]

        # No authority: no system bus at all.
        refused_case("no authority", "swyes", [
            "pkexec error = Error getting authority: Error initializing authority: Could not "
            "connect: No such file or directory",
            "execute error number = 127"])

        ns.start_authority()

        refused_case("refused", "swno", [
            "pkexec error = Error executing command as another user: Not authorized This incident "
            "has been reported.",
            "execute error number = 127"])

        # Authentication required, and no agent (nor a terminal for pkexec's own).
        refused_case("no agent", "swask", [
            "pkexec error = Error creating textual authentication agent: Error opening current "
            "controlling terminal for the process (`/dev/tty'): No such device or address",
            "execute error number = 127"])

        requests = os.path.join(ns.home("swask"), "agent-requests")
        # The agent runs as swask: a copy in the work folder, which every account can read
        # (the source tree may sit in a folder only its owner can enter).
        agent_script = os.path.join(work, "polkit_agent.py")
        shutil.copy(os.path.join(HERE, "polkit_agent.py"), agent_script)
        os.chmod(agent_script, 0o644)

        def cancelling_agent(wizard):
            agent = ns.as_account(
                "swask", [SYSTEM_PYTHON, agent_script, str(wizard.pid),
                          str(ACCOUNTS["swask"]), requests],
                os.path.join(work, "agent.log"), env={"PATH": "/usr/bin:/bin"})
            wait_for(lambda: "registered" in open(agent.log.name).read(), 30,
                     "the test agent's registration")

        refused_case("cancelled", "swask", [
            "pkexec error = Error executing command as another user: Request dismissed",
            "execute error = The administrator password is required to do this.",
            "execute error number = -128"], agent=cancelling_agent)
        check(open(requests).read() == "org.freedesktop.policykit.exec\n" * 2,
              "the agent was asked once per try, for pkexec's action")

        # Authorized, and the installer tool itself exits 126.
        len_before[0] = len(collector.names())
        own126 = make_bundle("exits126", "#!/bin/sh\necho 'tool refuses' >&2\nexit 126\n")
        subprocess.run(["chmod", "-R", "a+rX", os.path.join(work, "bundles")], check=True)
        wizard, log, win = start_wizard("swyes", own126, "own 126")
        press_return(xenv, win)
        wait_for(lambda: install_lines(log), 60, "own 126: the failure")
        time.sleep(0.5)
        check(install_lines(log) == ["execute error number = 126"],
              f"own 126: the command's own status stands ({install_lines(log)})")
        check(os.listdir(install) == [], "own 126: nothing installed")
        wizard.stop()

        # Authorized: the real installation.
        own_copy, own_term = start_running_copy(ns, "swyes", bundle_id)
        other_copy, other_term = start_running_copy(ns, "swother", bundle_id)
        len_before[0] = len(collector.names())
        wizard, log, win = start_wizard("swyes", bundle, "authorized")
        press_return(xenv, win)
        wait_for(lambda: any(t.startswith("execute result = ") for t in log_texts(log))
                 or install_lines(log), 120, "authorized: the installation's end")
        lines = install_lines(log)
        check(len(lines) == 1 and lines[0].startswith("execute result = "),
              f"authorized: the installer tool's output is the result ({lines[:1]})")
        installed = [os.path.join(d, f) for d, ds, fs in os.walk(hub) for f in ds + fs] + [hub]
        check(len(installed) > 3 and all(os.lstat(p).st_uid == 0 for p in installed),
              "authorized: the hub's files are owned by root")
        wait_for(lambda: os.path.exists(own_term), 10, "the quit request to swyes's own copy")
        own_copy.proc.wait(scaled(10))
        check(open(own_term).read() == "TERM\n", "swyes's own running copy got the quit request")
        check(alive(other_copy.pid) and not os.path.exists(other_term),
              "swother's running copy is left running, no quit request")
        time.sleep(0.5)
        press_return(xenv, win)
        wizard.proc.wait(scaled(30))
        check(wizard.proc.returncode == 0, "authorized: the wizard ended after the launch step")
        hub_args = os.path.join(ns.home("swyes"), "hub-args.txt")
        wait_for(lambda: os.path.exists(hub_args), 20, "the hub's start")
        hub_pid = int(open(hub_args).read().splitlines()[0].split("=")[1])
        check(real_uid(hub_pid) == ACCOUNTS["swyes"], "the hub runs as the account")
        names = collector.names()[len_before[0]:]
        check(names == ["Install-step1", "Install-step2", "Install-step3"],
              f"authorized: the reports in order ({names})")

        # The wizard as root (the script runs directly): the quit request still goes only to
        # root's own copy, never to swother's.
        shutil.rmtree(hub)
        root_copy, root_term = start_running_copy(ns, "root", bundle_id)
        os.makedirs(ns.home("root"))
        log = os.path.join(work, "wizard-root.log")
        wizard = Proc([os.path.join(bundle, "Contents", "MacOS", "SetupWizard")], log,
                      env=wizard_env("root"), cwd=ns.home("root"))
        ns.procs.append(wizard)
        win = window_of(xenv, "as root", wizard.proc)
        press_return(xenv, win)
        wait_for(lambda: install_lines(log), 120, "as root: the installation's end")
        check(install_lines(log)[0].startswith("execute result = "), "as root: installed directly")
        wait_for(lambda: os.path.exists(root_term), 10, "the quit request to root's own copy")
        check(open(root_term).read() == "TERM\n", "as root: root's own running copy got the quit request")
        check(alive(other_copy.pid) and not os.path.exists(other_term),
              "as root: swother's running copy is left running, no quit request")
        wizard.stop()
        print("polkit e2e: all checks passed")
        return 0
    except (Failure, subprocess.SubprocessError, OSError, KeyError, IndexError, ValueError,
            TypeError) as e:
        print(f"FAILED: {e}")
        for name in sorted(os.listdir(work)):
            p = os.path.join(work, name)
            if name.endswith(".log") and os.path.isfile(p):
                print(f"--- {name}\n{open(p, errors='replace').read()[-4000:]}")
        return 1
    finally:
        ns.stop_all()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--keep", action="store_true")
    ap.add_argument("--inside", metavar="WORK", help=argparse.SUPPRESS)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    if args.inside:
        return inside(build, args.inside)

    if os.geteuid() != 0:
        print("skipped: needs root (it makes a mount namespace and switches to test accounts)")
        return 0
    for tool in ("unshare", "setpriv", "mount", "dbus-daemon", "dbus-send", "pkexec", "Xvfb",
                 "xdotool", "import", "bsdtar", "cpio"):
        if not shutil.which(tool):
            print(f"skipped: {tool} is not installed")
            return 0
    if not os.access(POLKITD, os.X_OK) or not os.path.isdir("/run/dbus") or \
            not os.path.isdir("/etc/polkit-1/rules.d"):
        print("skipped: polkitd, /run/dbus or /etc/polkit-1/rules.d is missing")
        return 0
    if subprocess.run([SYSTEM_PYTHON, "-c", "import dbus, dbus.service; from gi.repository import GLib"],
                      stderr=subprocess.DEVNULL).returncode != 0:
        print("skipped: the test agent needs python3-dbus and python3-gi")
        return 0

    work = tempfile.mkdtemp(prefix="sw-polkit-")
    try:
        return subprocess.run(["unshare", "--mount", "--propagation", "private", "--",
                               sys.executable, os.path.abspath(__file__), "--build", build,
                               "--inside", work]).returncode
    finally:
        if args.keep:
            print(f"kept: {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
