"""What the Python tests and the measuring scripts share: time-outs scaled to the machine, the
virtual display, the report service (also in its collecting role), the fixture package with its
fake hub, the fake hardware profiler, key presses, property lists, the accessibility tests'
desktop session, the main-thread stall walk, failure reports, and a unittest runner whose exit
status CTest reads (0 passed, 1 failed, 77 skipped).

Tests import it from this folder:

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
    import swtest

(scripts/ the same way, from "../tests/support"; scripts/lib/ from "../../tests/support"). It
imports nothing of the tests and only the standard library.
"""

import argparse
import hashlib
import inspect
import json
import os
import plistlib
import random
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request
import uuid

SKIP = 77  # CTest's SKIP_RETURN_CODE for the Python tests
SOURCE = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
MAKE_PACKAGE = os.path.join(SOURCE, "demo", "package", "make-package.sh")
DISK_NAME = "FixtureDisk 2000"
DISK_SERIAL = "  E2E-SERIAL-0042 "
PRODUCT_BUILD = "3.1.7"
REPORT_KEY = "e2e-test-key-9f3"
SANITIZER_SETTINGS = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS")


class Failure(AssertionError):
    """A check that did not hold (in a TestCase, it fails the case that made it)."""


def check(cond, what):
    if not cond:
        raise Failure(what)
    print(f"ok: {what}")


# --- time ---------------------------------------------------------------------------------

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
    """A time-out for this machine: the waits end as soon as their event comes, so a long bound
    costs nothing when all goes well."""
    return seconds * TIME_SCALE


def wait_for(pred, timeout, what, interval=0.1):
    """Waits for an event (pred true) and answers pred's value; the time-out is given for an
    idle machine and scaled."""
    end = time.monotonic() + scaled(timeout)
    while time.monotonic() < end:
        v = pred()
        if v:
            return v
        time.sleep(interval)
    raise Failure(f"timed out waiting for {what}")


# --- files --------------------------------------------------------------------------------

def read_plist(path):
    with open(path, "rb") as f:
        return plistlib.load(f)


def write_plist(path, value):
    with open(path, "wb") as f:
        plistlib.dump(value, f)


def load_plist_dict(path):
    """A property list that should hold a dictionary, read leniently (scripts that report what
    they find): {} when the file is missing, unreadable or holds something else."""
    try:
        value = read_plist(path)
    except Exception:
        return {}
    return value if isinstance(value, dict) else {}


def make_executable(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)


def read_text(path):
    with open(path, errors="replace") as f:
        return f.read()


def copy_bundle(src, dest, resources=None, remove=()):
    """A copy of the bundle SRC at DEST with files of its Resources folder removed (REMOVE) or
    swapped ({name: path} in RESOURCES); nothing is rebuilt."""
    if os.path.exists(dest):
        raise FileExistsError(dest)
    shutil.copytree(src, dest, symlinks=True)
    res = os.path.join(dest, "Contents", "Resources")
    for name in remove:
        path = os.path.join(res, name)
        if os.path.exists(path):
            os.remove(path)
    for name, path in (resources or {}).items():
        if os.sep in name or name in ("", ".", ".."):
            raise ValueError(f"not a resource name: {name!r}")
        shutil.copyfile(path, os.path.join(res, name))
    return dest


# --- the fixture package and the fake profiler ----------------------------------------------

# The fixture hub: records its PID and arguments in $HOME/hub-args.txt and stays a while.
RECORDING_HUB = ('#!/bin/sh\n'
                 'out="$HOME/hub-args.txt"\n'
                 'printf "pid=%s\\n" "$$" > "$out.tmp"\n'
                 'for a in "$@"; do printf "%s\\n" "$a" >> "$out.tmp"; done\n'
                 'mv "$out.tmp" "$out"\n'
                 'exec sleep 30\n')


def make_signer(folder):
    """A CA and a signer it certified, made by openssl in FOLDER: (ca.pem, (key, cert))."""
    os.makedirs(folder)
    quiet = dict(cwd=folder, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key",
                    "-out", "ca.pem", "-days", "2", "-subj", "/CN=Maker CA"], **quiet)
    subprocess.run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", "signer.key",
                    "-out", "signer.csr", "-subj", "/CN=Maker Signing"], **quiet)
    subprocess.run(["openssl", "x509", "-req", "-in", "signer.csr", "-CA", "ca.pem", "-CAkey",
                    "ca.key", "-set_serial", "2", "-days", "2", "-out", "signer.pem"], **quiet)
    return (os.path.join(folder, "ca.pem"),
            (os.path.join(folder, "signer.key"), os.path.join(folder, "signer.pem")))


def flat_package(work, app, identifier, version, install_location, scripts=None,
                 name="PreInstallQVL.pkg", sign=None):
    """WORK/NAME: a flat component package of the bundle APP, made by the demo's own recipe
    (demo/package/make-package.sh, on the build's package-builder). SCRIPTS is a folder
    holding a preinstall and/or a postinstall script, or None for a package without scripts;
    SIGN, (KEY.pem, CERT.pem) to sign it with."""
    pkg = os.path.join(work, name)
    env = dict(os.environ)
    if options.build:
        env["PACKAGE_BUILDER"] = os.path.join(options.build, "bin", "package-builder")
    extra = ["--sign", sign[0], "--certificate", sign[1]] if sign else []
    subprocess.run(["sh", MAKE_PACKAGE, app, scripts or "-", identifier, version,
                    install_location, os.path.join(work, "package-work"), pkg, *extra], check=True,
                   env=env)
    return pkg


def make_package(work, install_location, bundle_id, hub=RECORDING_HUB, version=PRODUCT_BUILD,
                 hub_plist=None, sign=None):
    """A flat component package holding the fake hub "Quorvane Hub.app": HUB is its executable's
    text, HUB_PLIST its Resources/hub.plist (by default the product build and an entry of the
    hub's own); SIGN as flat_package takes it."""
    app = os.path.join(work, "pkgroot", "Quorvane Hub.app")
    os.makedirs(os.path.join(app, "Contents", "MacOS"))
    os.makedirs(os.path.join(app, "Contents", "Resources"))
    write_plist(os.path.join(app, "Contents", "Info.plist"), {
        "CFBundleName": "Quorvane Hub",
        "CFBundleIdentifier": bundle_id,
        "CFBundleExecutable": "Quorvane Hub",
    })
    make_executable(os.path.join(app, "Contents", "MacOS", "Quorvane Hub"), hub)
    write_plist(os.path.join(app, "Contents", "Resources", "hub.plist"),
                hub_plist if hub_plist is not None
                else {"Product Build": version, "Hub Own Entry": "kept"})
    return flat_package(work, app, f"{bundle_id}.pkg", version, install_location, sign=sign)


def profiler_report(disks=None):
    """The hardware profiler's report: the fixture disk, or DISKS numbered disks."""
    if disks is None:
        devices = [{"_name": DISK_NAME, "device_serial": DISK_SERIAL, "bsd_name": "sda",
                    "size": "2 TB", "partition_map_type": "GPT_partition_map_type"}]
        controller = "Fixture Controller"
    else:
        devices = [{"_name": f"Stall Disk {i}", "device_serial": f"STALL{i:06d}", "size": "1 TB",
                    "partition_map_type": "GPT_partition_map_type"} for i in range(disks)]
        controller = "Stall Controller"
    return plistlib.dumps([{"_dataType": "SPSerialATADataType",
                            "_items": [{"_name": controller, "_items": devices}]}]).decode()


def fake_profiler(fakebin, work):
    """A system_profiler in FAKEBIN that reports the fixture disk (its report kept in WORK)."""
    report_path = os.path.join(work, "profiler.xml")
    with open(report_path, "w") as f:
        f.write(profiler_report())
    make_executable(os.path.join(fakebin, "system_profiler"),
                    f'#!/bin/sh\n[ "$1" = SPSerialATADataType ] && cat "{report_path}"\n')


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


# --- processes ------------------------------------------------------------------------------

def stop_process(proc):
    if proc is not None and proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(scaled(10))
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(scaled(10))


class Running:
    """A program the test started; stopped at the end if it is still there."""
    def __init__(self, proc):
        self.proc = proc

    def stop(self):
        stop_process(self.proc)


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


def rc4_hex(text, key):
    """The enciphered-text form: RC4 over the text's UTF-8 bytes, two capital hex digits each."""
    k, s, j = key.encode(), list(range(256)), 0
    for i in range(256):
        j = (j + s[i] + k[i % len(k)]) % 256
        s[i], s[j] = s[j], s[i]
    out, i, j = bytearray(), 0, 0
    for b in text.encode():
        i = (i + 1) % 256
        j = (j + s[i]) % 256
        s[i], s[j] = s[j], s[i]
        out.append(b ^ s[(s[i] + s[j]) % 256])
    return out.hex().upper()


def report_text(guid, step, build="1234", os_version="10.13.6", sn=""):
    """A report's text as the wizard composes it."""
    return ('{"UserActivityInfo":{"GUID":"%s","MachineID":"RFFFFFFFFFFF","APType":0,"SN":"%s",'
            '"ProductID":0,"Version":0,"LanguageID":0,"OEMCode":0,"OS_Name":"Mac OS X",'
            '"OS_Version":"%s","OS_TypeId":1,"OSBit":1,"Email":"","Description":"Mac",'
            '"ProductBuild":"%s","CheckUpdateEdition":"1","PackageLanguageID":1},'
            '"UserActivityLog":{"GUID":"%s","APType":0,"Name":"%s","Description":"Mac",'
            '"TargetPID":17,"TargetVID":2,"TargetLID":1,"TargetOEM":0}}'
            % (guid, sn, os_version, build, guid, step))


def report_hex(guid, step, build="1234", os_version="10.13.6", pad=None, key=REPORT_KEY):
    """A report as the wizard sends it, enciphered; PAD (a number) makes its SN long and unique,
    for tests that fill a store."""
    sn = "" if pad is None else "x" * 400 + str(pad)
    return rc4_hex(report_text(guid, step, build, os_version, sn), key)


class ReportService:
    """The report service (report-service from the build) on a free loopback port, with a CA
    certificate, a store and a dashboard token of its own; api(path) asks its /api/* with the
    token and answers the parsed JSON. WRAP goes before its command line (a namespace's set-up),
    STORE is its --store (default: SQLite in its folder), MORE its further options."""

    folder = "report-service"

    def __init__(self, build, work, key=REPORT_KEY, wrap=(), store=None, more=()):
        self.dir = os.path.join(work, self.folder)
        os.makedirs(self.dir)
        self.store = store or "sqlite:" + os.path.join(self.dir, "reports.sqlite")
        port_file = os.path.join(self.dir, "port")
        key_file = os.path.join(self.dir, "report.key")
        token_file = os.path.join(self.dir, "token")
        self.token = uuid.uuid4().hex
        for path, text in ((key_file, key), (token_file, self.token)):
            with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
                f.write(text + "\n")
        self.log_path = os.path.join(self.dir, "service.log")
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen(
            [*wrap, os.path.join(build, "bin", "report-service"), "--make-cert",
             os.path.join(self.dir, "cert"), "--listen", "127.0.0.1:0", "--port-file", port_file,
             "--store", self.store, "--key-file", key_file,
             "--dashboard-token-file", token_file, *more],
            stdout=self.log, stderr=subprocess.STDOUT)
        self.port = int(wait_for(lambda: os.path.exists(port_file) and read_text(port_file).strip(),
                                 20, "the report service"))
        self.ca = os.path.join(self.dir, "cert", "ca.pem")
        check(os.path.exists(self.ca), "the report service made its CA certificate")

    def endpoint(self):
        return f"https://127.0.0.1:{self.port}/installer/log"

    def api(self, path):
        context = ssl.create_default_context(cafile=self.ca)
        request = urllib.request.Request(f"https://127.0.0.1:{self.port}{path}",
                                         headers={"Authorization": "Bearer " + self.token})
        with urllib.request.urlopen(request, context=context, timeout=scaled(10)) as answer:
            return json.loads(answer.read())

    def stop(self):
        stop_process(self.proc)
        self.log.close()


class Collector(ReportService):
    """The report service in its collecting role (--collect-to) for the whole-program tests;
    reports() reads what it received, deciphered."""

    folder = "collector"

    def __init__(self, build, work):
        out = os.path.join(work, self.folder, "reports.jsonl")
        super().__init__(build, work, more=("--collect-to", out))
        self.out = out

    def reports(self):
        if not os.path.exists(self.out):
            return []
        with open(self.out) as f:
            return [json.loads(line) for line in f if line.strip()]

    def names(self):
        return [r["report"]["UserActivityLog"]["Name"] for r in self.reports()]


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
    by itself are where two servers meet. -noreset keeps it from resetting (and refusing
    connections meanwhile) when its last client leaves."""

    def __init__(self, work, size="1024x768"):
        rng = random.SystemRandom()
        log = open(os.path.join(work, "xvfb.log"), "a")
        for _ in range(30):
            number = rng.randrange(200, 30000)
            if display_in_use(number):
                continue
            r, w = os.pipe()
            proc = subprocess.Popen(
                ["Xvfb", f":{number}", "-displayfd", str(w), "-screen", "0", f"{size}x24",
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


def xdotool(env, *args, timeout=30):
    return subprocess.run(["xdotool", *args], env=env, check=True, timeout=scaled(timeout),
                          stdout=subprocess.PIPE, text=True).stdout.strip()


def find_window(env):
    """The wizard's visible window, or None."""
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "Setup"], env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
    return out.split()[0] if out.split() else None


def wizard_window(env, timeout=30):
    return wait_for(lambda: find_window(env), timeout, "the wizard window")


def press_return(env, win=None):
    """Return in the wizard's window (WIN, or the one showing)."""
    win = win or wizard_window(env)
    subprocess.run(["xdotool", "windowfocus", "--sync", win], env=env, timeout=scaled(10),
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    xdotool(env, "key", "--clearmodifiers", "Return")


def run_wizard(app, env, log_path, procs):
    log = open(log_path, "w")
    proc = subprocess.Popen([os.path.join(app, "Contents", "MacOS", "SetupWizard")], env=env,
                            stdout=log, stderr=subprocess.STDOUT)
    procs.append(Running(proc))
    return proc, log


# --- a private desktop session ------------------------------------------------------------
# A scratch runtime folder (0700), a session bus and the accessibility bus (at-spi-bus-launcher,
# with its own bus and registry daemon). Every process starts in a process group of its own and
# is ended through its own PID.

LAUNCHER = "/usr/libexec/at-spi-bus-launcher"


class Unavailable(Exception):
    """A bus or a display server that cannot start here: the case is skipped."""


class Process:
    """A process the test started in a process group of its own; stopped by its own PID."""
    def __init__(self, cmd, env, log, **kw):
        self.log = open(log, "w")
        self.proc = subprocess.Popen(cmd, env=env, stdout=kw.pop("stdout", self.log),
                                     stderr=subprocess.STDOUT, start_new_session=True, **kw)

    def stop(self):
        # The group is signalled only while its leader is not yet reaped: until then its ID
        # cannot name anyone else's group. A leader that has ended and been reaped leaves its
        # group alone (the ID may belong to another process by now).
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(10)
        self.log.close()


class Session:
    """A private session bus with the accessibility bus on it; Unavailable when they cannot
    start."""
    def __init__(self, work, display_env, timeout=60):
        self.runtime = os.path.join(work, "runtime")
        os.mkdir(self.runtime, 0o700)
        env = {k: v for k, v in os.environ.items()
               if k not in ("DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS", "DISPLAY",
                            "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
        env.update(display_env, XDG_RUNTIME_DIR=self.runtime)
        self.procs = []
        r, w = os.pipe()
        self.procs.append(Process(
            ["dbus-daemon", "--session", "--nofork", "--nopidfile",
             f"--address=unix:path={self.runtime}/bus", f"--print-address={w}"],
            env, os.path.join(work, "session-bus.log"), pass_fds=(w,)))
        os.close(w)
        with os.fdopen(r) as f:
            address = f.readline().strip()
        if not address:
            self.stop()
            raise Unavailable("the session bus did not start")
        env["DBUS_SESSION_BUS_ADDRESS"] = address
        self.procs.append(Process([LAUNCHER, "--launch-immediately"], env,
                                  os.path.join(work, "at-spi-bus-launcher.log")))

        def send(*args):
            r = subprocess.run(["dbus-send", "--session", "--print-reply=literal", *args],
                               env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               text=True, timeout=timeout)
            return r.stdout.strip() if r.returncode == 0 else ""

        def a11y_address():
            # Asked only once the launcher holds its name: asking before would make the
            # session bus start a launcher of its own.
            if send("--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                    "org.freedesktop.DBus.NameHasOwner", "string:org.a11y.Bus") != "boolean true":
                return ""
            return send("--dest=org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus.GetAddress")
        address = None
        end = time.monotonic() + timeout
        while not address and time.monotonic() < end:
            address = a11y_address()
            if not address:
                time.sleep(0.1)
        if not address:
            self.stop()
            raise Unavailable("the accessibility bus did not answer")
        # The wizard finds the accessibility bus through the session bus, as on a desktop.
        self.env = env
        # For a client in this process (libatspi reads these when it first connects).
        self.client_env = dict(env, AT_SPI_BUS_ADDRESS=address)

    def stop(self):
        for p in reversed(self.procs):
            p.stop()


# --- the main thread's longest stall ----------------------------------------------------------

def measure_stall(build, app=None, probe=None, profiler_delay=0.5, disks=0, keep=False):
    """The longest stall of the wizard's main thread over a whole walk, measured from outside.

    A copy of the bundle (the build's, or APP) gets a package whose install-location is a
    scratch folder, a fake hardware profiler first on PATH that takes PROFILER_DELAY seconds and
    reports DISKS disks, a scratch HOME and a report endpoint on a closed local port. The wizard
    runs under its own Xvfb; `stall-probe` (built with the tests) pings its window every 10 ms
    with the window manager's ping, which only the wizard's event loop answers, while the walk
    is driven by key presses: Next (the install step), then Next again (the launch), after which
    the program hides its window and ends. Answers the probe's fields as numbers (longest_ms,
    longest_at_ms, pings, median_ms); raises Failure when the walk itself fails."""
    source_app = os.path.abspath(app or os.path.join(build, "SetupWizard.app"))
    probe = os.path.abspath(probe or os.path.join(build, "bin", "stall-probe"))
    if not os.path.isdir(source_app) or not os.access(probe, os.X_OK):
        raise Failure(f"needs {source_app} and {probe} (build first)")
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
            f.write(profiler_report(disks))
        make_executable(os.path.join(fakebin, "system_profiler"),
                        f"#!/bin/sh\nsleep {profiler_delay}\n"
                        f"exec cat '{os.path.join(work, 'report.xml')}'\n")
        # For a run that is not root: the rights are granted at once.
        make_executable(os.path.join(fakebin, "pkexec"), '#!/bin/sh\nexec "$@"\n')

        app = os.path.join(work, "bundle", "SetupWizard.app")
        shutil.copytree(source_app, app, symlinks=True)
        res = os.path.join(app, "Contents", "Resources")
        # A hub that notes its start and ends.
        shutil.copy(make_package(work, install, bundle_id, hub='#!/bin/sh\n: > "$HOME/hub-started"\n',
                                 version="1.0", hub_plist={"Product Build": "1.0"}),
                    os.path.join(res, "PreInstallQVL.pkg"))
        hub = os.path.join(install, "Quorvane Hub.app")
        write_plist(os.path.join(res, "PatchSetup.plist"), {
            "Main Program": hub, "Plist Path": os.path.join(hub, "Contents", "Resources", "hub.plist"),
            "Bundle ID": bundle_id, "Product Build": "1.0", "Language ID": "1"})
        write_plist(os.path.join(res, "SetupWizardSetting.plist"), {
            "Product Name": "Example Studio", "PID": "1", "VID": "2",
            "Report Endpoint": "https://127.0.0.1:9/installer/log"})

        screen = Display(work)
        procs.append(screen)
        env = {"HOME": home, "PATH": fakebin + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"),
               "DISPLAY": screen.name, "QT_QPA_PLATFORM": "xcb"}
        for key in SANITIZER_SETTINGS:
            if key in os.environ:
                env[key] = os.environ[key]
        log_path = os.path.join(work, "wizard.log")
        wizard, log = run_wizard(app, env, log_path, procs)
        window = wizard_window(env)
        probe_proc = subprocess.Popen([probe, window, "10"], env=env, stdout=subprocess.PIPE,
                                      text=True)
        procs.append(Running(probe_proc))

        # The welcome step and its report, then Next: the install step.
        time.sleep(1.0)
        press_return(env, window)
        wait_for(lambda: "execute result" in read_text(log_path)
                 or "execute error" in read_text(log_path), 120, "the installation's end",
                 interval=0.05)
        if "execute result" not in read_text(log_path):
            raise Failure("the installation failed:\n" + read_text(log_path)[-3000:])
        time.sleep(0.5)
        # Next: the launch; the window hides and the program ends.
        press_return(env, window)
        out, _ = probe_proc.communicate(timeout=60)
        wizard.wait(60)
        log.close()
        fields = dict(item.split("=", 1) for item in out.split())
        if probe_proc.returncode != 0 or "longest_ms" not in fields:
            raise Failure(f"the probe failed ({probe_proc.returncode}): {out}")
        wizard_log = read_text(log_path)
        for line in ("Add Plist success", "LaunchAgents success"):
            if line not in wizard_log:
                raise Failure(f"no \"{line}\" in the wizard's log")
        wait_for(lambda: os.path.exists(os.path.join(home, "hub-started")), 10, "the hub's start",
                 interval=0.05)
        return {k: float(v) for k, v in fields.items()}
    finally:
        tear_down(procs, work, keep)


# --- failures and the end of a run -----------------------------------------------------------

def report_failure(error, work, endings=(".log",), tail=4000):
    """Says why a run failed, with the tail of every log it left in its work folder."""
    print(f"FAILED: {error}")
    if not os.path.isdir(work):
        return
    for root, _, files in sorted(os.walk(work)):
        for name in sorted(files):
            p = os.path.join(root, name)
            if name.endswith(endings) and os.path.isfile(p):
                print(f"--- {os.path.relpath(p, work)}\n{read_text(p)[-tail:]}")


def tear_down(procs, work, keep):
    """Stops what a run started, the last first, and removes its work folder unless kept."""
    for p in reversed(procs):
        try:
            p.stop()
        except Exception:
            pass
    if not keep:
        shutil.rmtree(work, ignore_errors=True)


# --- the runner -----------------------------------------------------------------------------

options = argparse.Namespace(build=None, keep=False)  # the command line, once main() ran it


def skip_unless_tools(*tools):
    """Skips the calling case (or class, from setUpClass) when a tool is not installed."""
    for tool in tools:
        if not shutil.which(tool):
            raise unittest.SkipTest(f"{tool} is not installed")


class CheckedCase(unittest.TestCase):
    """A TestCase that says each check as it holds (the log of a long whole-program run reads
    as its steps) and keeps a failing run's logs: on a failure or error the tails of the logs in
    self.work are printed."""

    work = None
    longMessage = False  # a failed check reads as its own words

    def ok(self, cond, what):
        self.assertTrue(cond, what)
        print(f"ok: {what}")

    def run(self, result=None):
        result = result or self.defaultTestResult()
        before = len(result.failures) + len(result.errors)
        outcome = super().run(result)
        if len(result.failures) + len(result.errors) > before and self.work:
            report_failure(f"{self.id()}", self.work)
        return outcome


class _InOrder(unittest.TestLoader):
    """Cases in the order they are written: a whole-program suite's cases build on what the
    earlier ones did (the second run finds the first one's installation)."""

    def getTestCaseNames(self, testCaseClass):
        names = super().getTestCaseNames(testCaseClass)

        def line(name):
            try:
                return inspect.getsourcelines(getattr(testCaseClass, name))[1]
            except (OSError, TypeError):
                return 0
        return sorted(names, key=line)


def main(cases, description=None, extra=None, argv=None):
    """Runs a suite's TestCase classes and answers the exit status. CASES maps a command-line
    case name to a TestCase class (all its methods) or to "Class.method"; with no name given,
    every class runs. EXTRA(parser) adds the suite's own options. --build and --keep are
    common; the parsed options land in swtest.options."""
    ap = argparse.ArgumentParser(description=description)
    ap.add_argument("--build", help="the build folder")
    ap.add_argument("--keep", action="store_true", help="keep the scratch folders")
    if extra:
        extra(ap)
    ap.add_argument("case", nargs="*", help="cases to run: " + ", ".join(sorted(cases)))
    args = ap.parse_args(argv)
    for name in args.case:
        if name not in cases:
            ap.error(f"no case {name!r} (cases: {', '.join(sorted(cases))})")
    if args.build:
        args.build = os.path.abspath(args.build)
    vars(options).update(vars(args))
    loader = _InOrder()
    suite = unittest.TestSuite()

    def resolve(target):
        if isinstance(target, str):
            cls_name, method = target.split(".")
            return sys.modules["__main__"].__dict__[cls_name], method
        return target, None
    if args.case:
        for name in args.case:
            cls, method = resolve(cases[name])
            suite.addTests([cls(method)] if method else loader.loadTestsFromTestCase(cls))
    else:
        for cls in dict.fromkeys(resolve(t)[0] for t in cases.values()):
            suite.addTests(loader.loadTestsFromTestCase(cls))
    result = unittest.TextTestRunner(stream=sys.stdout, verbosity=2).run(suite)
    sys.stdout.flush()
    if not result.wasSuccessful():
        return 1
    return 0 if result.testsRun > len(result.skipped) else SKIP
