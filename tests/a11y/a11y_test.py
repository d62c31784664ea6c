#!/usr/bin/env python3
"""The wizard as a screen reader meets it: the real program read and driven through a real
accessibility client (pyatspi over the AT-SPI bus), with Qt's accessibility bridge on.

Each case starts its own private session: a scratch runtime folder (0700), a session bus
(dbus-daemon), the accessibility bus (at-spi-bus-launcher) and a display, all ended by their
own PIDs. The wizard is a copy of the built bundle with fixture resources; its installation
is held busy by a fake system_profiler until the test lets it go.

  a11y_test.py walk     --build B   X11 (Xvfb): the controls' names and roles at each step, the
                                    focused object and its description after every step change
                                    (welcome, busy, ready, failure back to welcome, the
                                    previous-installation notice), the focus events, the busy
                                    indicator's name and busy state; the walks driven through
                                    AT-SPI actions alone, one retry through Tab and Space.
  a11y_test.py scale    --build B   at QT_SCALE_FACTOR 1, 1.5, 2 and QT_SCREEN_SCALE_FACTORS=2:
                                    every text of every step lies within the window and fits its
                                    object (measured with the font's own metrics).
  a11y_test.py wayland  --build B   a headless Wayland compositor (weston) and no X server: the
                                    window appears and the trial walk completes through AT-SPI.

Exit status 77 means skipped (CTest's SKIP_RETURN_CODE): what the case needs is not installed,
the buses cannot start, or the account is not root (the walks install the package).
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

SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))
SYSTEM_PYTHON = "/usr/bin/python3"
sys.dont_write_bytecode = True  # nothing written into the source tree


def reexec_with_system_python():
    """pyatspi and PIL come from Debian's packages, which only the system's interpreter sees."""
    try:
        import pyatspi  # noqa: F401
        import PIL  # noqa: F401
        return
    except ImportError as e:
        missing = e.name
    if (os.path.exists(SYSTEM_PYTHON) and os.path.realpath(sys.executable) !=
            os.path.realpath(SYSTEM_PYTHON) and not os.environ.get("SW_A11Y_REEXEC")):
        os.environ["SW_A11Y_REEXEC"] = "1"
        os.execv(SYSTEM_PYTHON, [SYSTEM_PYTHON, *sys.argv])
    print(f"skipped: the Python module {missing} is not installed (python3-pyatspi, python3-pil)")
    sys.exit(SKIP)


reexec_with_system_python()

sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, HERE)
import whole_program_test as wp  # noqa: E402  (fixture package, profiler, checks, tear-down)
from a11y_session import LAUNCHER, Process, Session, Unavailable  # noqa: E402

import pyatspi  # noqa: E402
from gi.repository import Atspi, GLib  # noqa: E402
from PIL import ImageFont  # noqa: E402

check = wp.check
Failure = wp.Failure


HUB = "Quorvane Hub"
TRIAL = "Example Studio"
BUSY_NAME = "Installing Quorvane Hub\u2026"
# Generous bounds: the machine may be busy and have two cores.
T = 60
# libatspi gives up on a call after 800 ms by default; a busy machine answers later than that.
Atspi.set_timeout(T * 1000, T * 1000)


def texts(product):
    """The window's texts for PRODUCT, as the user reads them."""
    return {
        "title_plain": f"{product} Setup",
        "title_trial": f"{product} Trial Setup",
        "welcome_plain": f'This Program will install {product} on your computer. To continue, '
                         'click "Next".',
        "welcome_trial": f'This Program will install {product} Trial on your computer. To '
                         'continue, click "Next".',
        "ready": f'The {product} Trial environment preparation has finished. Click "Continue" '
                 f'to start the {product} setup.',
        "finished": f'{product} has finished. Click "Open" to start the {product}.',
        "notice": f"Setup has found a previous installation of {product} in your system.\n"
                  "Please uninstall the previous version before running setup again.\n"
                  "Setup program will now terminate.",
    }


def skip(why):
    print(f"skipped: {why}")
    return SKIP


def pump(seconds=0.1):
    """Lets the accessibility client take in what the bus has for it (events, cache updates)."""
    ctx = GLib.MainContext.default()
    end = time.monotonic() + seconds
    while True:
        while ctx.pending():
            ctx.iteration(False)
        if time.monotonic() >= end:
            return
        time.sleep(0.02)


def wait_for(pred, what, timeout=T):
    end = time.monotonic() + timeout
    last = None
    while time.monotonic() < end:
        pump()
        try:
            v = pred()
        except Exception as e:  # an object that went away while it was read: look again
            last = e
            v = None
        if v:
            return v
    raise Failure(f"timed out waiting for {what}" + (f" ({last})" if last else ""))


class Xvfb:
    """An X server of the test's own, of the size the case needs."""
    def __init__(self, work, size="1024x768"):
        r, w = os.pipe()
        # -noreset: the server would otherwise reset whenever its last client leaves (the
        # readiness check below, the accessibility bus launcher, a wizard that ended), and
        # refuse whoever connects meanwhile.
        self.p = Process(["Xvfb", "-displayfd", str(w), "-screen", "0", f"{size}x24",
                          "-nolisten", "tcp", "-noreset"], dict(os.environ), os.path.join(work, "xvfb.log"),
                         pass_fds=(w,))
        os.close(w)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(r, 16)
            if not chunk:
                os.close(r)
                self.p.stop()
                raise Unavailable("Xvfb did not start")
            number += chunk
        os.close(r)
        self.name = ":" + number.decode().strip()
        # Answering, before anything is started on it.
        env = dict(os.environ, DISPLAY=self.name)
        try:
            wait_for(lambda: self.p.proc.poll() is not None or subprocess.run(
                ["xdotool", "getdisplaygeometry"], env=env, stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL, timeout=T).returncode == 0, f"the X server {self.name}")
        except Failure as e:
            self.p.stop()
            raise Unavailable(str(e))
        if self.p.proc.poll() is not None:
            self.p.stop()
            raise Unavailable(f"Xvfb ended with status {self.p.proc.returncode}")

    def stop(self):
        self.p.stop()


class Weston:
    """A headless Wayland compositor without XWayland, on a socket in the runtime folder."""
    def __init__(self, work, runtime):
        self.socket = "wayland-0"
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env["XDG_RUNTIME_DIR"] = runtime
        self.p = Process(["weston", "--backend=headless-backend.so", f"--socket={self.socket}",
                          "--width=1280", "--height=960", "--idle-time=0", "--no-config"],
                         env, os.path.join(work, "weston.log"))
        path = os.path.join(runtime, self.socket)
        try:
            wait_for(lambda: os.path.exists(path) or self.p.proc.poll() is not None,
                     "the compositor's socket")
        except Failure as e:
            self.p.stop()
            raise Unavailable(str(e))
        if self.p.proc.poll() is not None:
            self.p.stop()
            raise Unavailable(f"weston ended with status {self.p.proc.returncode}")

    def stop(self):
        self.p.stop()


class Fixture:
    """A copy of the built bundle with fixture settings and package, a scratch HOME and a fake
    system_profiler first on PATH that holds the installation busy until release()."""
    def __init__(self, bundle, work, name, failing=False):
        self.dir = os.path.join(work, name)
        self.home = os.path.join(self.dir, "home")
        self.fakebin = os.path.join(self.dir, "fakebin")
        self.install = os.path.join(self.dir, "install")
        for d in (self.home, self.fakebin, self.install):
            os.makedirs(d)
        self.gate = os.path.join(self.dir, "release-profiler")
        self.bundle_id = f"com.quorvane.hub.a11y{uuid.uuid4().hex[:8]}"
        report = os.path.join(self.dir, "profiler.xml")
        with open(report, "w") as f:
            f.write(wp.profiler_report())
        wp.make_executable(os.path.join(self.fakebin, "system_profiler"),
                           f'#!/bin/sh\nwhile [ ! -e "{self.gate}" ]; do sleep 0.05; done\n'
                           f'cat "{report}"\n')
        self.app = os.path.join(self.dir, "bundle", "SetupWizard.app")
        shutil.copytree(bundle, self.app, symlinks=True)
        self.res = os.path.join(self.app, "Contents", "Resources")
        pkgwork = os.path.join(self.dir, "pkgwork")
        os.makedirs(pkgwork)
        if failing:
            scripts = os.path.join(pkgwork, "scripts")
            os.makedirs(scripts)
            wp.make_executable(os.path.join(scripts, "preinstall"), "#!/bin/sh\nexit 1\n")
            stage = os.path.join(pkgwork, "stage")
            os.makedirs(os.path.join(stage, "Contents"))
            pkg = wp.flat_package(pkgwork, stage, f"{self.bundle_id}.pkg", wp.PRODUCT_BUILD,
                                  self.install, scripts)
        else:
            pkg = wp.make_package(pkgwork, self.install, self.bundle_id)
        shutil.copy(pkg, os.path.join(self.res, "PreInstallQVL.pkg"))
        self.hub = os.path.join(self.install, "Quorvane Hub.app")
        self.hub_plist = os.path.join(self.hub, "Contents", "Resources", "hub.plist")
        self.hub_args = os.path.join(self.home, "hub-args.txt")
        wp.write_plist(os.path.join(self.res, "PatchSetup.plist"), {
            "Main Program": self.hub, "Plist Path": self.hub_plist, "Bundle ID": self.bundle_id,
            "Version Code": "310", "NewBase Title": "Hub A11y", "Product Build": wp.PRODUCT_BUILD,
            "VersionMajor": "3", "VersionMinor": "1", "PRODUCT": HUB, "Product Title": HUB,
            "Language": "English", "Language ID": "1", "Check Update Edition": "2", "EM2": "",
        })
        self.product(TRIAL)

    def product(self, name):
        wp.write_plist(os.path.join(self.res, "SetupWizardSetting.plist"), {
            "Product Name": name, "PID": "1234", "VID": 5, "LID": 1, "OEM": 0,
            "Report Endpoint": "https://127.0.0.1:1/installer/log",
        })

    def release(self):
        open(self.gate, "w").close()

    def hold(self):
        if os.path.exists(self.gate):
            os.remove(self.gate)

    def stop_hub(self):
        """Ends the fixture hub (it sleeps after writing its arguments), by its PID, once that
        PID is still the hub's."""
        try:
            pid = int(open(self.hub_args).read().splitlines()[0].split("=")[1])
            with open(f"/proc/{pid}/environ", "rb") as f:
                if f"HOME={self.home}".encode() not in f.read().split(b"\0"):
                    return
            os.kill(pid, signal.SIGTERM)
        except (OSError, ValueError, IndexError):
            pass


class Wizard:
    """One run of the wizard, read through the accessibility client."""
    def __init__(self, fixture, session_env, work, log_name, extra_env=None, procs=None):
        env = dict(session_env)
        env.update(HOME=fixture.home, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
                   PATH=fixture.fakebin + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"))
        env.pop("QT_QPA_PLATFORM", None)
        env.update(extra_env or {})
        self.p = Process([os.path.join(fixture.app, "Contents", "MacOS", "SetupWizard")], env,
                         os.path.join(work, log_name))
        procs.append(self.p)
        self.pid = self.p.proc.pid
        self.events = []
        self._listener = self._on_focus
        pyatspi.Registry.registerEventListener(self._listener, "object:state-changed:focused")

    def _on_focus(self, event):
        try:
            if event.detail1 == 1 and event.source.get_process_id() == self.pid:
                self.events.append((event.source.getRoleName(), event.source.name,
                                    event.source.description))
        except Exception:
            pass  # the object went away meanwhile

    def forget(self):
        pyatspi.Registry.deregisterEventListener(self._listener, "object:state-changed:focused")

    def application(self):
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            if app is not None and app.get_process_id() == self.pid:
                return app
        return None

    def dialog(self, title=None):
        """The wizard's window, once it shows (with TITLE, when given)."""
        def find():
            app = self.application()
            if app is None:
                return None
            app.clear_cache()
            for w in app:
                if (w.getRole() == pyatspi.ROLE_DIALOG and
                        w.getState().contains(pyatspi.STATE_SHOWING) and
                        (title is None or w.name == title)):
                    return w
            return None
        return wait_for(find, f"the wizard's window {title or ''}")

    def ended(self, timeout=T):
        try:
            return self.p.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Failure("the wizard did not end")


def descendants(obj):
    for c in obj:
        if c is None:
            continue
        yield c
        yield from descendants(c)


def states(obj):
    s = obj.getState()
    return {name for name, st in (("showing", pyatspi.STATE_SHOWING),
                                  ("enabled", pyatspi.STATE_ENABLED),
                                  ("focused", pyatspi.STATE_FOCUSED),
                                  ("default", pyatspi.STATE_IS_DEFAULT),
                                  ("busy", pyatspi.STATE_BUSY)) if s.contains(st)}


def snapshot(dialog):
    """What the window holds now: every control with its role, name, description and states."""
    dialog.clear_cache()
    out = {}
    for c in descendants(dialog):
        role = c.getRoleName()
        if role in ("push button", "label", "progress bar"):
            out.setdefault(role, []).append(
                {"name": c.name, "description": c.description, "states": states(c), "obj": c})
    return out


def control(snap, role, name=None, showing=True):
    found = [c for c in snap.get(role, []) if (name is None or c["name"] == name) and
             (not showing or "showing" in c["states"])]
    return found[0] if len(found) == 1 else None


def focused(snap):
    found = [(role, c) for role, cs in snap.items() for c in cs if "focused" in c["states"]]
    return found[0] if len(found) == 1 else (None, None)


def press(obj):
    action = obj.queryAction()
    names = [action.getName(i) for i in range(action.nActions)]
    index = names.index("Press") if "Press" in names else 0
    action.doAction(index)


def check_step(w, dialog, what, text, next_title, event=True):
    """A settled step: the information text shown, Next enabled, default and focused, carrying
    the step's text as its description, which the dialog carries too; Back disabled, Cancel
    hidden, the busy indicator hidden and not busy. After a step change (EVENT), a focus event
    on Next with the step's text came too (the window's first focus, as it opens, is announced
    with the window). Answers the Next button."""
    def settled():
        s = snapshot(dialog)
        nxt = control(s, "push button", next_title)
        return (s if nxt and {"enabled", "focused"} <= nxt["states"] and
                nxt["description"] == text and control(s, "label", text) else None)
    snap = wait_for(settled, f"{what}: the step text shown, focus on an enabled {next_title}")
    label = control(snap, "label", text)
    check(label is not None, f"{what}: the information text is a showing label")
    nxt = control(snap, "push button", next_title)
    check({"enabled", "focused", "default"} <= nxt["states"],
          f"{what}: {next_title} is an enabled, focused, default push button")
    check(nxt["description"] == text, f"{what}: {next_title}'s description is the step text")
    role, obj = focused(snap)
    check(role == "push button" and obj["name"] == next_title,
          f"{what}: the only focused object is {next_title} ({role}, {obj and obj['name']})")
    dialog.clear_cache()
    check(dialog.description == text, f"{what}: the dialog's description is the step text")
    back = control(snap, "push button", "Back")
    check(back is not None and "enabled" not in back["states"], f"{what}: Back is disabled")
    check(control(snap, "push button", "Cancel") is None, f"{what}: Cancel is not shown")
    bar = control(snap, "progress bar", showing=False)
    check(bar is not None and not ({"showing", "busy"} & bar["states"]),
          f"{what}: the busy indicator is hidden and not busy")
    if event:
        wait_for(lambda: ("push button", next_title, text) in w.events,
                 f"{what}: a focus event on {next_title} with the step text")
    return nxt["obj"]


def check_busy(w, dialog, what):
    """The busy step: the busy indicator shown, busy, focused and named."""
    def busy():
        s = snapshot(dialog)
        bar = control(s, "progress bar")
        return s if bar and {"busy", "focused"} <= bar["states"] else None
    snap = wait_for(busy, f"{what}: the busy indicator focused and busy")
    bar = control(snap, "progress bar")
    check(bar["name"] == BUSY_NAME, f"{what}: the busy indicator is named ({bar['name']!r})")
    role, obj = focused(snap)
    check(role == "progress bar", f"{what}: the busy indicator is the only focused object")
    check(all("enabled" not in c["states"] for c in snap["push button"] if "showing" in c["states"]),
          f"{what}: every shown button is disabled")
    check(not any(c["name"] and "showing" in c["states"] and c["name"].startswith("This Program")
                  for c in snap.get("label", [])), f"{what}: the information text is hidden")
    wait_for(lambda: any(e[0] == "progress bar" and e[1] == BUSY_NAME for e in w.events),
             f"{what}: a focus event on the busy indicator")


def keys(display_env, *names):
    env = dict(os.environ)
    env.update(display_env)
    for n in names:
        subprocess.run(["xdotool", "key", "--clearmodifiers", n], env=env, check=True, timeout=T)


# ---------------------------------------------------------------------------------------------
# Cases


def case_walk(bundle, work, procs):
    display = Xvfb(work)
    procs.append(display)
    denv = {"DISPLAY": display.name}
    session = Session(work, denv, T)
    procs.append(session)
    os.environ.update(session.client_env)
    t = texts(TRIAL)
    h = texts(HUB)

    # Trial mode, the hub not installed: welcome, busy, ready, launch; AT-SPI actions only.
    fx = Fixture(bundle, work, "trial")
    w = Wizard(fx, session.env, work, "wizard-trial.log", procs=procs)
    dialog = w.dialog(t["title_trial"])
    check(dialog.getRole() == pyatspi.ROLE_DIALOG, "the window is a dialog named by its title")
    plugins = mapped_plugins(w.pid)
    check(len(plugins) == 1 and plugins[0].endswith("/libqxcb.so"),
          f"without WAYLAND_DISPLAY Qt chose xcb ({plugins})")
    nxt = check_step(w, dialog, "welcome", t["welcome_trial"], "Next", event=False)
    snap = snapshot(dialog)
    check(control(snap, "label", t["title_trial"]) is not None, "the banner repeats the title")
    w.events.clear()
    press(nxt)
    check_busy(w, dialog, "installing")
    w.events.clear()
    fx.release()
    nxt = check_step(w, dialog, "installed", t["ready"], "Continue")
    check(os.path.exists(fx.hub_plist), "the hub was installed")
    press(nxt)
    check(w.ended() == 0, "Continue launched the hub and the wizard ended (status 0)")
    wait_for(lambda: os.path.exists(fx.hub_args), "the hub's start")
    check(open(fx.hub_args).read().splitlines()[1:] == ["/LITE", "PID=1234@VID=5"],
          "the hub got its arguments")
    fx.stop_hub()
    os.remove(fx.hub_args)
    w.forget()

    # Plain mode with the hub installed: the previous-installation notice at once; OK quits.
    fx.product(HUB)
    w = Wizard(fx, session.env, work, "wizard-notice.log", procs=procs)
    dialog = w.dialog(h["title_plain"])
    nxt = check_step(w, dialog, "notice", h["notice"], "OK", event=False)
    press(nxt)
    check(w.ended() == 0, "OK ended the wizard (status 0)")
    check(not os.path.exists(fx.hub_args), "nothing was launched")
    w.forget()

    # A failing installation: back to the welcome text with the focus on Next; Tab and Space
    # start it again, and it fails again; Escape changes nothing.
    fx = Fixture(bundle, work, "failing", failing=True)
    fx.release()
    w = Wizard(fx, session.env, work, "wizard-failing.log", procs=procs)
    dialog = w.dialog(t["title_trial"])
    nxt = check_step(w, dialog, "welcome (failing package)", t["welcome_trial"], "Next", event=False)
    w.events.clear()
    press(nxt)
    check_step(w, dialog, "failed installation", t["welcome_trial"], "Next")
    check(not os.path.exists(fx.hub), "nothing was installed")
    fx.hold()
    w.events.clear()
    keys(denv, "Escape", "Tab", "space")
    check_busy(w, dialog, "retry through Tab and Space")
    check(w.p.proc.poll() is None, "Escape did not close the window")
    w.events.clear()
    fx.release()
    check_step(w, dialog, "failed again", t["welcome_trial"], "Next")
    w.forget()
    return 0


# Qt lays text out on whole pixels (hinted advances): a text measured a fraction of a pixel
# wider than its object still fits there.
SLACK = 1


class Extents:
    def __init__(self, x, y, width, height):
        self.x, self.y, self.width, self.height = x, y, width, height


def window_scale(display_env, title, logical_width):
    """The window's width on the X server over its width on the accessibility bus (which
    speaks in Qt's device-independent pixels)."""
    env = dict(os.environ)
    env.update(display_env)
    win = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"],
                         env=env, stdout=subprocess.PIPE, text=True, timeout=T).stdout.split()
    if len(win) != 1:
        raise Failure(f"one X window named {title!r} ({win})")
    out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", win[0]], env=env,
                         stdout=subprocess.PIPE, text=True, timeout=T, check=True).stdout
    width = int(dict(line.split("=", 1) for line in out.split())["WIDTH"])
    return width / logical_width


def check_fits(dialog, what, font_files, factor, display_env):
    """The window is drawn at FACTOR, and every shown label and button text lies within the
    window and fits its object's width (and, wrapped, its height), measured with the font's
    metrics at the size the screen shows it."""
    dialog.clear_cache()
    de = dialog.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    scale = window_scale(display_env, dialog.name, de.width)
    check(abs(scale - factor) < 0.02,
          f"{what}: the window is {de.width}x{de.height}, drawn {scale:.2f} times as large")
    bad = []
    n = 0
    for c in descendants(dialog):
        role = c.getRoleName()
        if role not in ("label", "push button") or not c.name:
            continue
        if not c.getState().contains(pyatspi.STATE_SHOWING):
            continue
        n += 1
        e = c.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        if not (e.x >= de.x and e.y >= de.y and e.x + e.width <= de.x + de.width and
                e.y + e.height <= de.y + de.height):
            bad.append(f"{c.name!r} lies outside the window ({e.x},{e.y} {e.width}x{e.height})")
            continue
        # Qt's default font is 9 points, 12 pixels at 96 dots per inch; the banner's title,
        # which repeats the window title, is 17 pixels and semi-bold (the layout's style sheet).
        title = role == "label" and c.name == dialog.name
        font = ImageFont.truetype(font_files["bold" if title else "regular"],
                                  max(1, round((17 if title else 12) * scale)))
        # The object on the screen, in the screen's pixels.
        e = Extents(e.x * scale, e.y * scale, e.width * scale, e.height * scale)
        ascent, descent = font.getmetrics()
        line = ascent + descent
        if role == "push button":
            width = font.getlength(c.name)
            if width > e.width + SLACK:
                bad.append(f"button {c.name!r}: text {width:.0f} px in {e.width} px")
            continue
        lines = 0
        for paragraph in c.name.split("\n"):
            words = paragraph.split(" ")
            cur = ""
            lines += 1
            for word in words:
                trial = (cur + " " + word) if cur else word
                if font.getlength(trial) <= e.width + SLACK:
                    cur = trial
                else:
                    if not cur:
                        bad.append(f"label {c.name!r}: the word {word!r} is wider than {e.width} px")
                    lines += 1 if cur else 0
                    cur = word
        if lines * line > e.height * 1.1:
            bad.append(f"label {c.name!r}: {lines} lines of {line} px in {e.height} px")
    check(n >= 3 and not bad, f"{what}: {n} texts shown whole" + (f": {bad}" if bad else ""))


def case_scale(bundle, work, procs):
    display = Xvfb(work, "2560x1600")
    procs.append(display)
    denv = {"DISPLAY": display.name}
    session = Session(work, denv, T)
    procs.append(session)
    os.environ.update(session.client_env)
    font_files = {
        weight: subprocess.run(["fc-match", "--format=%{file}", f"Sans Serif:{weight}"],
                               stdout=subprocess.PIPE, text=True, check=True).stdout
        for weight in ("regular", "bold")}
    check(all(os.path.isfile(f) for f in font_files.values()),
          f"the default sans-serif fonts ({font_files})")
    t = texts(TRIAL)
    h = texts(HUB)
    for var, value, hint in [("QT_SCALE_FACTOR", "1", 1.0), ("QT_SCALE_FACTOR", "1.5", 1.5),
                             ("QT_SCALE_FACTOR", "2", 2.0), ("QT_SCREEN_SCALE_FACTORS", "2", 2.0)]:
        tag = f"{var}={value}"
        extra = {var: value}
        name = f"{var.lower()}-{value}"
        # Trial: welcome, busy, ready.
        fx = Fixture(bundle, work, name)
        w = Wizard(fx, session.env, work, f"wizard-{name}-trial.log", extra, procs)
        dialog = w.dialog(t["title_trial"])
        nxt = check_step(w, dialog, f"{tag} welcome", t["welcome_trial"], "Next", event=False)
        check_fits(dialog, f"{tag} trial welcome", font_files, hint, denv)
        press(nxt)
        check_busy(w, dialog, f"{tag} installing")
        check_fits(dialog, f"{tag} installing", font_files, hint, denv)
        fx.release()
        check_step(w, dialog, f"{tag} ready", t["ready"], "Continue")
        check_fits(dialog, f"{tag} ready", font_files, hint, denv)
        w.p.stop()
        w.forget()
        # Plain: the notice (the hub is installed now), then welcome and finished in a fresh
        # fixture.
        fx.product(HUB)
        w = Wizard(fx, session.env, work, f"wizard-{name}-notice.log", extra, procs)
        dialog = w.dialog(h["title_plain"])
        check_step(w, dialog, f"{tag} notice", h["notice"], "OK", event=False)
        check_fits(dialog, f"{tag} notice", font_files, hint, denv)
        w.p.stop()
        w.forget()
        fx = Fixture(bundle, work, name + "-plain")
        fx.product(HUB)
        fx.release()
        w = Wizard(fx, session.env, work, f"wizard-{name}-plain.log", extra, procs)
        dialog = w.dialog(h["title_plain"])
        nxt = check_step(w, dialog, f"{tag} plain welcome", h["welcome_plain"], "Next", event=False)
        check_fits(dialog, f"{tag} plain welcome", font_files, hint, denv)
        press(nxt)
        check_step(w, dialog, f"{tag} finished", h["finished"], "Open")
        check_fits(dialog, f"{tag} finished", font_files, hint, denv)
        w.p.stop()
        w.forget()
    return 0


def mapped_plugins(pid):
    """The Qt platform plugins mapped into process PID, by path."""
    with open(f"/proc/{pid}/maps") as f:
        return sorted({line.split()[-1] for line in f
                       if "/platforms/libq" in line and line.rstrip().endswith(".so")})


def case_wayland(bundle, work, procs):
    session = Session(work, {}, T)
    procs.append(session)
    os.environ.update(session.client_env)
    compositor = Weston(work, session.runtime)
    procs.append(compositor)
    # No X server anywhere: no DISPLAY, and Qt left to choose its platform by itself.
    env = dict(session.env, WAYLAND_DISPLAY=compositor.socket)
    if "ASAN_OPTIONS" in os.environ:
        # Under LeakSanitizer: the client-side decoration plugin leaks at exit, and Qt unloads
        # it first, so no suppression can name it. The plain build walks with decorations.
        env["QT_WAYLAND_DISABLE_WINDOWDECORATION"] = "1"
    check("DISPLAY" not in env and "QT_QPA_PLATFORM" not in env, "no X display in the wizard's "
          "environment, no platform named")
    t = texts(TRIAL)
    fx = Fixture(bundle, work, "wayland")
    w = Wizard(fx, env, work, "wizard-wayland.log", procs=procs)
    dialog = w.dialog(t["title_trial"])
    check(dialog.name == t["title_trial"], "the window is on the compositor, titled for the trial")
    plugins = mapped_plugins(w.pid)
    check(len(plugins) == 1 and "/libqwayland-" in plugins[0],
          f"Qt chose its Wayland platform ({plugins})")
    shipped = os.path.join(bundle, "Contents", "PlugIns", "platforms")
    if os.path.isdir(shipped):
        check(os.path.dirname(plugins[0]) == os.path.realpath(
                os.path.join(fx.app, "Contents", "PlugIns", "platforms")),
              "the platform plugin is the bundle's own")
    nxt = wait_for(lambda: control(snapshot(dialog), "push button", "Next"), "the Next button")
    press(nxt["obj"])
    wait_for(lambda: control(snapshot(dialog), "progress bar"), "the busy indicator shown")
    fx.release()
    cont = wait_for(lambda: (c := control(snapshot(dialog), "push button", "Continue")) and
                    "enabled" in c["states"] and c, "Continue enabled")
    check(control(snapshot(dialog), "label", t["ready"]) is not None, "the trial-ready text")
    press(cont["obj"])
    check(w.ended() == 0, "Continue launched the hub and the wizard ended (status 0)")
    wait_for(lambda: os.path.exists(fx.hub_args), "the hub's start")
    check(open(fx.hub_args).read().splitlines()[1:] == ["/LITE", "PID=1234@VID=5"],
          "the hub got its arguments")
    fx.stop_hub()
    w.forget()

    # A Wayland session with XWayland (DISPLAY names an X server too): Wayland still.
    display = Xvfb(work)
    procs.append(display)
    fx = Fixture(bundle, work, "wayland-and-x")
    w = Wizard(fx, dict(env, DISPLAY=display.name), work, "wizard-wayland-and-x.log",
               procs=procs)
    w.dialog(t["title_trial"])
    plugins = mapped_plugins(w.pid)
    check(len(plugins) == 1 and "/libqwayland-" in plugins[0],
          f"with DISPLAY set as well, Qt chose Wayland ({plugins})")
    w.p.stop()
    w.forget()
    return 0


CASES = {"walk": case_walk, "scale": case_scale, "wayland": case_wayland}
NEEDS = {"walk": ["Xvfb", "xdotool", "dbus-daemon", "dbus-send", "fc-match"],
         "scale": ["Xvfb", "xdotool", "dbus-daemon", "dbus-send", "fc-match"],
         "wayland": ["weston", "Xvfb", "xdotool", "dbus-daemon", "dbus-send"]}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("case", choices=sorted(CASES))
    ap.add_argument("--build", required=True)
    ap.add_argument("--app", help="the bundle to walk (default BUILD/SetupWizard.app)")
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()
    bundle = os.path.abspath(args.app or os.path.join(args.build, "SetupWizard.app"))
    if not os.path.isdir(bundle):
        print(f"FAILED: no bundle at {bundle}")
        return 1
    for tool in NEEDS[args.case] + ["bsdtar", "cpio"]:
        if not shutil.which(tool):
            return skip(f"{tool} is not installed")
    if os.geteuid() != 0:
        # As a normal account the installation meets the real administrator prompt
        # (tests/e2e/polkit_test.py walks that).
        return skip("the walks install the package, which needs root here")
    if not os.access(LAUNCHER, os.X_OK):
        return skip(f"{LAUNCHER} is not installed (at-spi2-core)")
    work = tempfile.mkdtemp(prefix=f"sw-a11y-{args.case}-")
    procs = []
    try:
        return CASES[args.case](bundle, work, procs)
    except Unavailable as e:
        return skip(f"the session cannot start: {e}")
    except (Failure, subprocess.SubprocessError, OSError, KeyError, IndexError, ValueError,
            GLib.Error) as e:
        wp.report_failure(e, work)
        for p in procs:
            if isinstance(p, Xvfb):
                r = subprocess.run(["xdotool", "getdisplaygeometry"],
                                   env=dict(os.environ, DISPLAY=p.name), stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, text=True, timeout=T)
                print(f"X server {p.name}: status {p.p.proc.poll()}, xdotool says "
                      f"{r.stdout.strip()!r}")
        return 1
    finally:
        wp.tear_down(procs, work, args.keep)


if __name__ == "__main__":
    sys.exit(main())
