"""A private desktop session for the tests: a scratch runtime folder (0700), a session bus and
the accessibility bus (at-spi-bus-launcher, with its own bus and registry daemon). Every
process starts in a process group of its own and is ended through its own PID."""

import os
import signal
import subprocess
import time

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
