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

import argparse
import hashlib
import json
import os
import plistlib
import random
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import uuid

DISK_NAME = "FixtureDisk 2000"
DISK_SERIAL = "  E2E-SERIAL-0042 "
PRODUCT_BUILD = "3.1.7"
REPORT_KEY = "e2e-test-key-9f3"
MAKE_PACKAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "demo",
                            "package", "make-package.sh")


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)
    print(f"ok: {what}")


def _time_scale():
    """How much longer than on an idle many-core machine the waits may take here: more with
    fewer processors (the affinity mask counts, so taskset does) and on a busier machine.
    SW_TIME_SCALE overrides it."""
    try:
        given = float(os.environ.get("SW_TIME_SCALE", ""))
        if given >= 1:
            return given
    except ValueError:
        pass
    cores = len(os.sched_getaffinity(0)) or 1
    load = os.getloadavg()[0] / (os.cpu_count() or 1)
    return min(8.0, max(1.0, 8.0 / cores) * max(1.0, load))


TIME_SCALE = _time_scale()


def scaled(seconds):
    """A time-out for this machine: the waits below end as soon as their event comes, so a
    long bound costs nothing when all goes well."""
    return seconds * TIME_SCALE


def wait_for(pred, timeout, what):
    """Waits for an event (pred true); the time-out is given for an idle machine and scaled."""
    end = time.monotonic() + scaled(timeout)
    while time.monotonic() < end:
        v = pred()
        if v:
            return v
        time.sleep(0.1)
    raise Failure(f"timed out waiting for {what}")


def write_plist(path, value):
    with open(path, "wb") as f:
        plistlib.dump(value, f)


def read_plist(path):
    with open(path, "rb") as f:
        return plistlib.load(f)


def make_executable(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)


def profiler_report():
    return plistlib.dumps([{
        "_dataType": "SPSerialATADataType",
        "_items": [{
            "_name": "Fixture Controller",
            "_items": [{
                "_name": DISK_NAME,
                "device_serial": DISK_SERIAL,
                "bsd_name": "sda",
                "size": "2 TB",
                "partition_map_type": "GPT_partition_map_type",
            }],
        }],
    }]).decode()


def flat_package(work, app, identifier, version, install_location, scripts=None,
                 name="PreInstallQVL.pkg"):
    """WORK/NAME: a flat component package of the bundle APP, made by the demo's own recipe
    (demo/package/make-package.sh). SCRIPTS is a folder holding a preinstall and/or a
    postinstall script, or None for a package without scripts."""
    pkg = os.path.join(work, name)
    subprocess.run(["sh", MAKE_PACKAGE, app, scripts or "-", identifier, version,
                    install_location, os.path.join(work, "package-work"), pkg], check=True)
    return pkg


def fake_profiler(fakebin, work):
    """A system_profiler in FAKEBIN that reports the fixture disk (its report kept in WORK)."""
    report_path = os.path.join(work, "profiler.xml")
    with open(report_path, "w") as f:
        f.write(profiler_report())
    make_executable(os.path.join(fakebin, "system_profiler"),
                    f'#!/bin/sh\n[ "$1" = SPSerialATADataType ] && cat "{report_path}"\n')


def make_package(work, install_location, bundle_id):
    """A flat component package holding a fake hub that records its arguments."""
    stage = os.path.join(work, "pkgroot")
    app = os.path.join(stage, "Quorvane Hub.app")
    os.makedirs(os.path.join(app, "Contents", "MacOS"))
    os.makedirs(os.path.join(app, "Contents", "Resources"))
    write_plist(os.path.join(app, "Contents", "Info.plist"), {
        "CFBundleName": "Quorvane Hub",
        "CFBundleIdentifier": bundle_id,
        "CFBundleExecutable": "Quorvane Hub",
    })
    make_executable(os.path.join(app, "Contents", "MacOS", "Quorvane Hub"),
                    '#!/bin/sh\n'
                    'out="$HOME/hub-args.txt"\n'
                    'printf "pid=%s\\n" "$$" > "$out.tmp"\n'
                    'for a in "$@"; do printf "%s\\n" "$a" >> "$out.tmp"; done\n'
                    'mv "$out.tmp" "$out"\n'
                    'exec sleep 30\n')
    write_plist(os.path.join(app, "Contents", "Resources", "hub.plist"),
                {"Product Build": PRODUCT_BUILD, "Hub Own Entry": "kept"})
    return flat_package(work, app, f"{bundle_id}.pkg", PRODUCT_BUILD, install_location)


class Collector:
    def __init__(self, build, work):
        self.dir = os.path.join(work, "collector")
        os.makedirs(self.dir)
        self.out = os.path.join(self.dir, "reports.jsonl")
        port_file = os.path.join(self.dir, "port")
        self.log = open(os.path.join(self.dir, "collector.log"), "w")
        self.proc = subprocess.Popen(
            [os.path.join(build, "bin", "report-collector"), "--make-cert",
             os.path.join(self.dir, "cert"), "--port", "0", "--port-file", port_file,
             "--out", self.out, "--key", REPORT_KEY],
            stdout=self.log, stderr=subprocess.STDOUT)
        self.port = int(wait_for(lambda: os.path.exists(port_file) and open(port_file).read().strip(),
                                 20, "the report collector"))
        self.ca = os.path.join(self.dir, "cert", "ca.pem")
        check(os.path.exists(self.ca), "the collector made its CA certificate")

    def reports(self):
        if not os.path.exists(self.out):
            return []
        with open(self.out) as f:
            return [json.loads(line) for line in f if line.strip()]

    def names(self):
        return [r["report"]["UserActivityLog"]["Name"] for r in self.reports()]

    def stop(self):
        stop_process(self.proc)
        self.log.close()


def display_in_use(number):
    """Whether an X server (of any mount namespace) holds the display: its lock file, its
    socket file or its abstract socket."""
    if os.path.exists(f"/tmp/.X{number}-lock") or os.path.exists(f"/tmp/.X11-unix/X{number}"):
        return True
    try:
        with open("/proc/net/unix") as f:
            return any(line.rstrip().endswith(f"@/tmp/.X11-unix/X{number}") for line in f)
    except OSError:
        return False


class Display:
    """An Xvfb of the test's own. Its number is drawn at random from a high range and checked
    free first: on a machine shared with other X servers (other runs' tests, some in mount
    namespaces of their own where the lock files do not show) the low numbers that Xvfb picks
    by itself are where two servers meet."""

    def __init__(self, work):
        rng = random.SystemRandom()
        log = open(os.path.join(work, "xvfb.log"), "a")
        for _ in range(30):
            number = rng.randrange(200, 30000)
            if display_in_use(number):
                continue
            r, w = os.pipe()
            proc = subprocess.Popen(
                ["Xvfb", f":{number}", "-displayfd", str(w), "-screen", "0", "1024x768x24",
                 "-nolisten", "tcp", "-noreset"], pass_fds=(w,), stdout=subprocess.DEVNULL,
                stderr=log)
            os.close(w)
            said = b""
            while not said.endswith(b"\n"):
                chunk = os.read(r, 16)
                if not chunk:
                    break
                said += chunk
            os.close(r)
            if said.endswith(b"\n"):
                self.proc = proc
                self.name = ":" + said.decode().strip()
                log.close()
                # Ready means answering a client, not only a number written.
                wait_for(lambda: proc.poll() is not None or subprocess.run(
                    ["xdotool", "getdisplaygeometry"], env={"DISPLAY": self.name},
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0,
                    20, f"Xvfb on {self.name} to answer")
                if proc.poll() is None:
                    return
                log = open(os.path.join(work, "xvfb.log"), "a")
                continue
            stop_process(proc)  # that number was taken after all: another one
        log.close()
        raise Failure("Xvfb did not start (see xvfb.log)")

    def stop(self):
        stop_process(self.proc)


SANITIZER_SETTINGS = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS")


def sanitizer_env(work):
    """This run's sanitizer settings for a program run as another account: a suppressions file
    they name is copied into work (readable by all) and named there, as the source tree may
    sit in a folder the account cannot enter (a sanitizer that cannot read it ends the
    program)."""
    env = {}
    for name in SANITIZER_SETTINGS:
        value = os.environ.get(name)
        if not value:
            continue
        options = []
        for option in value.split(":"):
            if option.startswith("suppressions="):
                source = option.split("=", 1)[1]
                copy = os.path.join(work, f"{name.lower()}.supp")
                if os.path.isfile(source):
                    shutil.copy(source, copy)
                    os.chmod(copy, 0o644)
                    option = "suppressions=" + copy
            options.append(option)
        env[name] = ":".join(options)
    return env


def stop_process(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(scaled(10))
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(scaled(10))


def xdotool(env, *args, timeout=30):
    return subprocess.run(["xdotool", *args], env=env, check=True, timeout=scaled(timeout),
                          stdout=subprocess.PIPE, text=True).stdout.strip()


def wizard_window(env):
    return wait_for(lambda: subprocess.run(
        ["xdotool", "search", "--onlyvisible", "--name", "Setup"], env=env,
        stdout=subprocess.PIPE, text=True).stdout.split(), 30, "the wizard window")[0]


def press_return(env):
    win = wizard_window(env)
    subprocess.run(["xdotool", "windowfocus", "--sync", win], env=env, timeout=scaled(10))
    xdotool(env, "key", "--clearmodifiers", "Return")


def expected_machine_id():
    """The identifier of the fake profiler's disk, derived here on its own: the MD5 of the name
    word and the serial word, its even digits in reverse order spelled through the library's
    coding table by the low four bits of each digit's character code."""
    table = "3H8Q16V0K9X47N25"
    digest = hashlib.md5((DISK_NAME.strip().split(" ")[0] + DISK_SERIAL.strip().split(" ")[0])
                         .encode()).hexdigest()
    size = 13
    ident = ["R"] + [""] * (size - 2)
    for p in range(size - 2, 0, -1):
        ident[p] = table[ord(digest[2 * (size - 2 - p)]) & 0x0F]
    return "".join(ident)


class Running:
    """A program the test started; stopped at the end if it is still there."""
    def __init__(self, proc):
        self.proc = proc

    def stop(self):
        stop_process(self.proc)


def run_wizard(app, env, log_path, procs):
    log = open(log_path, "w")
    proc = subprocess.Popen([os.path.join(app, "Contents", "MacOS", "SetupWizard")], env=env,
                            stdout=log, stderr=subprocess.STDOUT)
    procs.append(Running(proc))
    return proc, log


def report_failure(error, work):
    """Says why a run failed, with the tail of every log it left in its work folder."""
    print(f"FAILED: {error}")
    for name in sorted(os.listdir(work)) if os.path.isdir(work) else []:
        p = os.path.join(work, name)
        if name.endswith(".log") and os.path.isfile(p):
            print(f"--- {name}\n{open(p, errors='replace').read()[-4000:]}")


def tear_down(procs, work, keep):
    """Stops what a run started, the last first, and removes its work folder unless kept."""
    for p in reversed(procs):
        try:
            p.stop()
        except Exception:
            pass
    if not keep:
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    for tool in ("Xvfb", "xdotool", "bsdtar", "cpio"):
        if not shutil.which(tool):
            print(f"skipped: {tool} is not installed")
            return 0

    work = tempfile.mkdtemp(prefix="sw-e2e-")
    procs = []
    try:
        home = os.path.join(work, "home")
        fakebin = os.path.join(work, "fakebin")
        install = os.path.join(work, "install")
        os.makedirs(home)
        os.makedirs(fakebin)
        os.makedirs(install)
        bundle_id = f"com.quorvane.hub.e2e{uuid.uuid4().hex[:8]}"
        fake_profiler(fakebin, work)

        app = os.path.join(work, "bundle", "SetupWizard.app")
        shutil.copytree(os.path.join(build, "SetupWizard.app"), app, symlinks=True)
        res = os.path.join(app, "Contents", "Resources")
        shutil.copy(make_package(work, install, bundle_id), os.path.join(res, "PreInstallQVL.pkg"))
        hub = os.path.join(install, "Quorvane Hub.app")
        hub_plist = os.path.join(hub, "Contents", "Resources", "hub.plist")
        write_plist(os.path.join(res, "PatchSetup.plist"), {
            "Main Program": hub, "Plist Path": hub_plist, "Bundle ID": bundle_id,
            "Version Code": "310", "NewBase Title": "Hub E2E", "Product Build": PRODUCT_BUILD,
            "VersionMajor": "3", "VersionMinor": "1", "PRODUCT": "Quorvane Hub",
            "Product Title": "Quorvane Hub", "Language": "English", "Language ID": "1",
            "Check Update Edition": "2", "EM2": "",
        })

        collector = Collector(build, work)
        procs.append(collector)
        display = Display(work)
        procs.append(display)

        def settings(product):
            write_plist(os.path.join(res, "SetupWizardSetting.plist"), {
                "Product Name": product, "PID": "1234", "VID": 5, "LID": 1, "OEM": 0,
                "Report Endpoint": f"https://127.0.0.1:{collector.port}/installer/log",
                "Report Key": REPORT_KEY,
            })

        env = dict(os.environ)
        env.update(HOME=home, PATH=fakebin + os.pathsep + env.get("PATH", "/usr/bin:/bin"),
                   DISPLAY=display.name, SSL_CERT_FILE=collector.ca, QT_QPA_PLATFORM="xcb")
        env.pop("WAYLAND_DISPLAY", None)
        machine_id = expected_machine_id()
        check(machine_id.startswith("R") and len(machine_id) == 12 and machine_id != "RFFFFFFFFFFF",
              f"the fixture disk gives a real identifier ({machine_id})")

        # First run: trial mode, the hub is not installed.
        settings("Example Studio")
        wizard, log = run_wizard(app, env, os.path.join(work, "wizard-1.log"), procs)
        win = wizard_window(env)
        check(xdotool(env, "getwindowname", win) == "Example Studio Trial Setup",
              "trial mode window title")
        wait_for(lambda: "Install-step1" in collector.names(), 20, "the Install-step1 report")
        press_return(env)
        wait_for(lambda: os.path.exists(hub_plist), 60, "the hub's installation")
        prefs = os.path.join(home, "Library", "Preferences")
        wait_for(lambda: "execute result" in open(log.name).read(), 30, "the installation's end")
        check(os.access(os.path.join(hub, "Contents", "MacOS", "Quorvane Hub"), os.X_OK),
              "the real installer tool installed the hub, executable")
        time.sleep(0.5)
        press_return(env)
        wizard.wait(scaled(30))
        log.close()
        check(wizard.returncode == 0, "the wizard ended after the launch step")
        hub_args = os.path.join(home, "hub-args.txt")
        wait_for(lambda: os.path.exists(hub_args), 20, "the hub's start")
        lines = open(hub_args).read().splitlines()
        check(lines[1:] == ["/LITE", "PID=1234@VID=5"], f"the hub got /LITE and PID=1234@VID=5 ({lines[1:]})")
        hub_pid = int(lines[0].split("=")[1])
        os.kill(hub_pid, 0)
        check(True, "the hub outlives the wizard")
        os.kill(hub_pid, signal.SIGTERM)

        names = collector.names()
        check(names == ["Install-step1", "Install-step2", "Install-step3"],
              f"reports in order, Install-step3 delivered before the exit ({names})")
        reps = [r["report"] for r in collector.reports()]
        guid = reps[0]["UserActivityInfo"]["GUID"]
        for r in reps:
            info, act = r["UserActivityInfo"], r["UserActivityLog"]
            check(info["GUID"] == guid == act["GUID"] and len(guid) == 36 and guid == guid.upper(),
                  "one upper-case GUID in every report")
            check(info["MachineID"] == machine_id, "the reports carry the fixture disk's identifier")
            check((info["OS_Name"], info["ProductBuild"], info["CheckUpdateEdition"],
                   info["PackageLanguageID"]) == ("Mac OS X", PRODUCT_BUILD, "2", 1),
                  "the package settings in the report")
            check((act["TargetPID"], act["TargetVID"], act["TargetLID"], act["TargetOEM"]) ==
                  (1234, 5, 1, 0), "the installer settings in the report")

        patch = read_plist(os.path.join(prefs, bundle_id + ".patch.plist"))
        check(patch["RealDigits"] == machine_id, "patch list RealDigits = the fixture disk's identifier")
        check(patch["Installer GUID"] == guid, "patch list Installer GUID = the reports' GUID")
        check(patch["Product Build"] == PRODUCT_BUILD and patch["Bundle ID"] == bundle_id,
              "patch list holds the package settings")
        agent = read_plist(os.path.join(prefs, bundle_id + ".launchAgents.plist"))
        check(agent == {"Label": bundle_id,
                        "ProgramArguments": [hub + "/Contents/MacOS/Quorvane Hub", "/STARTUP"],
                        "RunAtLoad": True}, "the login agent list")

        # Second run: plain mode, the hub installed at an equal build.
        before = len(collector.reports())
        settings("Quorvane Hub")
        wizard, log = run_wizard(app, env, os.path.join(work, "wizard-2.log"), procs)
        win = wizard_window(env)
        check(xdotool(env, "getwindowname", win) == "Quorvane Hub Setup", "plain mode window title")
        wait_for(lambda: len(collector.reports()) >= before + 2, 20, "the step 1 and 2 reports")
        press_return(env)
        wizard.wait(scaled(30))
        log.close()
        check(wizard.returncode == 0, "the wizard quit on Return from the notice")
        names = collector.names()[before:]
        check(names == ["Install-step1", "Install-step2", "Install-step999", "Install-step999"],
              f"second run reports ({names})")
        check(read_plist(os.path.join(prefs, bundle_id + ".patch.plist"))["Installer GUID"] == guid,
              "nothing rewrote the patch list when no installation was needed")
        print("e2e: all checks passed")
        return 0
    except (Failure, subprocess.SubprocessError, OSError, KeyError, IndexError, ValueError) as e:
        report_failure(e, work)
        return 1
    finally:
        tear_down(procs, work, args.keep)


if __name__ == "__main__":
    sys.exit(main())
