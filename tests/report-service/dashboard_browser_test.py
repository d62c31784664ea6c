#!/usr/bin/env python3
"""The dashboard in a real browser: the report service on a free port with a scratch store of
known reports, headless Chromium (driven through its DevTools protocol) signs in through the
page's own form, the dashboard is drawn (a screenshot, dashboard.png in the test's output
folder, its path printed), and the funnel's numbers in the rendered page equal /api/funnel's.
The page's Content-Security-Policy holds: the browser reports no violation.

Skipped with a message where chromium is missing.

  dashboard_browser_test.py --build B
"""

import base64
import http.client
import json
import os
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import swtest  # noqa: E402
from swtest import check, report_hex, wait_for  # noqa: E402

# Known installations: (guid, product build, OS version, steps).
INSTALLS = [
    ("A", "1234", "10.13.6", ["Install-step1", "Install-step2", "Install-step3"]),
    ("B", "1234", "10.13.6", ["Install-step1", "Install-step2", "Install-step2", "Install-step3"]),
    ("C", "1234", "10.14.6", ["Install-step1", "Install-step999"]),
    ("D", "1300", "12.7", ["Install-step1", "Install-step2", "Install-step999"]),
    ("E", "1300", "12.7", ["Install-step1"]),
]
STAGES = ["installations", "opened", "reached_install", "installed", "retried",
          "quit_before_finishing"]


class WebSocket:
    """The little of RFC 6455 a DevTools socket on loopback needs: text frames, masked out."""

    def __init__(self, url, timeout):
        host_port, path = url[len("ws://"):].split("/", 1)
        host, port = host_port.rsplit(":", 1)
        self.sock = socket.create_connection((host, int(port)), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET /{path} HTTP/1.1\r\nHost: {host_port}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(1)
            if not chunk:
                raise ConnectionError("the DevTools socket closed during its handshake")
            head += chunk
        check(head.startswith(b"HTTP/1.1 101"), f"the DevTools socket upgrades ({head[:40]!r})")

    def settimeout(self, seconds):
        self.sock.settimeout(seconds)

    def send(self, text):
        data, mask = text.encode(), os.urandom(4)
        n = len(data)
        head = bytes([0x81]) + (bytes([0x80 | n]) if n < 126 else
                                bytes([0x80 | 126]) + struct.pack(">H", n) if n < 65536 else
                                bytes([0x80 | 127]) + struct.pack(">Q", n))
        self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

    def _exactly(self, n):
        out = b""
        while len(out) < n:
            chunk = self.sock.recv(n - len(out))
            if not chunk:
                raise ConnectionError("the DevTools socket closed")
            out += chunk
        return out

    def recv(self):
        message = b""
        while True:
            first, second = self._exactly(2)
            n = second & 0x7F
            if n == 126:
                n = struct.unpack(">H", self._exactly(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", self._exactly(8))[0]
            payload = self._exactly(n)
            if first & 0x0F == 0x8:
                raise ConnectionError("the DevTools socket closed")
            if first & 0x0F in (0x9, 0xA):  # ping, pong: not part of a message
                continue
            message += payload
            if first & 0x80:
                return message.decode()


class DevTools:
    """One page of the browser, spoken to over its DevTools socket."""

    def __init__(self, port):
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=10) as r:
            pages = [t for t in json.load(r) if t.get("type") == "page"]
        self.ws = WebSocket(pages[0]["webSocketDebuggerUrl"], timeout=30)
        self.next_id = 0
        self.events = []

    def call(self, method, **params):
        self.next_id += 1
        self.ws.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            message = json.loads(self.ws.recv())
            if message.get("id") == self.next_id:
                if "error" in message:
                    raise RuntimeError(f"{method}: {message['error']}")
                return message.get("result", {})
            self.events.append(message)

    def wait_event(self, method, timeout=30):
        end = time.monotonic() + swtest.scaled(timeout)
        while time.monotonic() < end:
            for i, e in enumerate(self.events):
                if e.get("method") == method:
                    return self.events.pop(i)
            self.ws.settimeout(max(0.1, end - time.monotonic()))
            self.events.append(json.loads(self.ws.recv()))
        raise TimeoutError(method)

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True)
        return result.get("result", {}).get("value")

    def navigate(self, url):
        self.events.clear()
        self.call("Page.navigate", url=url)
        self.wait_event("Page.loadEventFired")


class DashboardInBrowser(swtest.CheckedCase):

    @classmethod
    def setUpClass(cls):
        cls.chromium = shutil.which("chromium") or shutil.which("chromium-browser")
        if not cls.chromium:
            raise unittest.SkipTest("chromium is not installed (bash scripts/install-deps.sh)")
        cls.build = swtest.options.build

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="sw-dashboard-browser-")
        self.service = self.browser = None

    def tearDown(self):
        if self.browser:
            swtest.stop_process(self.browser)
        if self.service:
            self.service.stop()
        if not swtest.options.keep:
            shutil.rmtree(self.work, ignore_errors=True)

    def start_browser(self):
        profile = os.path.join(self.work, "profile")
        args = [self.chromium, "--headless=new", f"--user-data-dir={profile}",
                "--remote-debugging-port=0", "--remote-allow-origins=*", "--no-first-run",
                "--disable-gpu", "--disable-extensions", "--disable-background-networking",
                "--hide-scrollbars", "--window-size=1100,1500",
                # The service's certificate comes from its own throw-away CA; this scratch
                # profile takes it without the CA in a system store.
                "--ignore-certificate-errors", "about:blank"]
        if os.geteuid() == 0:
            # Chromium refuses root with its sandbox on; as a normal account it keeps it.
            args.insert(1, "--no-sandbox")
        log = open(os.path.join(self.work, "chromium.log"), "w")
        env = dict(os.environ, HOME=self.work)
        env.pop("DISPLAY", None)
        self.browser = subprocess.Popen(args, stdout=log, stderr=subprocess.STDOUT, env=env)
        port_file = os.path.join(profile, "DevToolsActivePort")
        port = wait_for(lambda: os.path.exists(port_file) and open(port_file).readline().strip(),
                        30, "Chromium's DevTools port")
        return DevTools(int(port))

    def test_the_page_signs_in_and_shows_the_apis_numbers(self):
        self.service = swtest.ReportService(self.build, self.work)
        context = ssl.create_default_context(cafile=self.service.ca)
        conn = http.client.HTTPSConnection("127.0.0.1", self.service.port, context=context)
        for guid, build, os_version, steps in INSTALLS:
            for step in steps:
                conn.request("POST", "/installer/log",
                             report_hex(guid, step, build=build, os_version=os_version))
                answer = conn.getresponse()
                answer.read()
                check(answer.status == 200, f"report {guid} {step} taken ({answer.status})")
        api = self.service.api("/api/funnel")

        page = self.start_browser()
        page.call("Page.enable")
        page.call("Log.enable")
        base = f"https://127.0.0.1:{self.service.port}/"
        page.navigate(base)
        self.ok(page.evaluate("!!document.querySelector('form[action=\"/signin\"]')"),
                "unsigned, the page is the sign-in form")
        page.evaluate(f"document.querySelector('input[name=token]').value = {json.dumps(self.service.token)};"
                      "document.querySelector('form').submit()")
        page.wait_event("Page.loadEventFired")
        shown = page.evaluate(
            "JSON.stringify(Object.fromEntries(%s.map(id => [id, "
            "(document.getElementById('count-' + id) || {}).textContent])))" % json.dumps(STAGES))
        shown = json.loads(shown)
        self.ok(shown == {k: str(api[k]) for k in STAGES},
                f"the page's funnel is the API's ({shown} against {api})")
        self.ok(page.evaluate("document.querySelectorAll('svg rect').length") > 0,
                "the funnel is drawn as bars")
        cookies = page.call("Network.getCookies", urls=[base]).get("cookies", [])
        session = [c for c in cookies if c["name"] == "sw_session"]
        self.ok(session and session[0]["httpOnly"] and session[0]["secure"] and
                session[0]["sameSite"] == "Strict",
                "the browser holds an HttpOnly, Secure, SameSite=Strict session cookie")

        out = os.path.join(self.build, "test-output", "report_service.dashboard_browser")
        os.makedirs(out, exist_ok=True)
        shot = page.call("Page.captureScreenshot", format="png", captureBeyondViewport=True)
        path = os.path.join(out, "dashboard.png")
        with open(path, "wb") as f:
            f.write(base64.b64decode(shot["data"]))
        print(f"screenshot of the dashboard: {path}")
        self.ok(open(path, "rb").read(8) == b"\x89PNG\r\n\x1a\n", "the screenshot is a PNG")

        # Filtered through the page's own form: build 1300 only.
        page.evaluate("document.querySelector('input[name=product_build]').value = '1300';"
                      "document.querySelector('form.filters').submit()")
        page.wait_event("Page.loadEventFired")
        filtered = self.service.api("/api/funnel?product_build=1300")
        opened = page.evaluate("document.getElementById('count-opened').textContent")
        self.ok(opened == str(filtered["opened"]) and
                page.evaluate("location.search") == "?product_build=1300&since=&until=&os=",
                f"the filter form shows build 1300's funnel ({opened}, the API {filtered['opened']})")

        self.ok(page.evaluate("getComputedStyle(document.body).backgroundColor") ==
                "rgb(244, 246, 250)", "the page's style sheet applies (allowed by its digest)")
        violations = [e for e in page.events if e.get("method") == "Log.entryAdded" and
                      "Content Security Policy" in e["params"]["entry"].get("text", "")]
        self.ok(violations == [], f"no Content-Security-Policy violation ({violations})")

        page.evaluate("document.querySelector('form[action=\"/signout\"]').submit()")
        page.wait_event("Page.loadEventFired")
        self.ok(page.evaluate("!!document.querySelector('form[action=\"/signin\"]')"),
                "signed out, the page is the sign-in form again")


if __name__ == "__main__":
    sys.exit(swtest.main({"page": DashboardInBrowser}, description=__doc__))
