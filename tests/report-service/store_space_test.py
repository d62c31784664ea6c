#!/usr/bin/env python3
"""The report service on a store that fills up, and on one that cannot be written: a store on a
2 MiB tmpfs in a mount namespace of the test's own is sent reports until the service answers 503
with Retry-After; every report answered 200 is then listed by /api/reports (nothing answered
200 is lost), and the service still answers. A store folder mounted read-only: the service does
not start and says why (status 1), with no crash. Linux keeps the files the service has open
writable under a read-only bind mount made while it runs (and refuses to remount the file system
read-only while they are open), so the read-only store is one the service meets at its start.

Root, or a normal account where user namespaces are allowed (unshare -r); skipped with a message
where unshare cannot make the namespace.

  store_space_test.py --build B
"""

import http.client
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import swtest  # noqa: E402
from swtest import check, report_hex  # noqa: E402


def namespace_prefix():
    """The command that runs what follows in a mount namespace of its own, as root of it."""
    prefix = ["unshare", "--mount", "--propagation", "private"]
    if os.geteuid() != 0:
        prefix[1:1] = ["--user", "--map-root-user"]
    return prefix


class StoreSpace(swtest.CheckedCase):

    @classmethod
    def setUpClass(cls):
        swtest.skip_unless_tools("unshare")
        cls.prefix = namespace_prefix()
        probe = subprocess.run([*cls.prefix, "true"], capture_output=True, text=True)
        if probe.returncode != 0:
            raise unittest.SkipTest("unshare cannot make a mount namespace here: " +
                                    probe.stderr.strip())
        cls.build = swtest.options.build

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="sw-store-space-")
        self.service = None

    def tearDown(self):
        if self.service:
            self.service.stop()
        if not swtest.options.keep:
            shutil.rmtree(self.work, ignore_errors=True)

    def test_a_full_store_answers_503_and_loses_nothing_answered_200(self):
        store_dir = os.path.join(self.work, "store")
        os.makedirs(store_dir)
        mount = [*self.prefix, "sh", "-c",
                 'mount -t tmpfs -o size=2m sw-store "$0" && exec "$@"', store_dir]
        self.service = swtest.ReportService(self.build, self.work, wrap=mount,
                                            store="sqlite:" + store_dir + "/reports.sqlite",
                                            more=("--busy-timeout-ms", "500"))
        context = ssl.create_default_context(cafile=self.service.ca)
        conn = http.client.HTTPSConnection("127.0.0.1", self.service.port, context=context,
                                           timeout=swtest.scaled(30))
        accepted, full = 0, None
        for n in range(20000):
            conn.request("POST", "/installer/log", report_hex("FULL", "Install-step1", pad=n),
                         {"Content-Type": "text/plain"})
            answer = conn.getresponse()
            answer.read()
            if answer.status == 200:
                accepted += 1
                continue
            full = answer
            break
        check(full is not None, f"the 2 MiB store filled up ({accepted} reports taken)")
        self.ok(full.status == 503 and full.getheader("Retry-After") == "5",
                f"the full store answers 503 with Retry-After ({full.status}, "
                f"{full.getheader('Retry-After')}) after {accepted} reports")
        self.ok(accepted >= 10, f"the store took reports until it was full ({accepted})")
        listed = self.service.api("/api/reports?guid=FULL")
        self.ok(len(listed) == accepted,
                f"every report answered 200 is stored ({len(listed)} of {accepted})")
        self.ok(self.service.api("/api/funnel")["opened"] == 1, "the funnel still answers")
        conn.request("POST", "/installer/log", report_hex("FULL", "Install-step2"))
        again = conn.getresponse()
        again.read()
        self.ok(again.status == 503, f"a report sent again is answered, 503 ({again.status})")
        self.ok(self.service.proc.poll() is None, "the service still runs")
        log = open(self.service.log_path).read()
        self.ok("cannot store a report" in log, "the service says why it answered 503")

    def test_a_read_only_store_folder_stops_the_start_with_a_reason(self):
        store_dir = os.path.join(self.work, "store")
        os.makedirs(store_dir)
        self.service = swtest.ReportService(self.build, self.work,
                                            store="sqlite:" + store_dir + "/reports.sqlite")
        self.service.api("/api/funnel")
        self.service.stop()
        self.service = None
        ro = [*self.prefix, "sh", "-c",
              'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" && exec "$@"', store_dir]
        run = subprocess.run(
            [*ro, os.path.join(self.build, "bin", "report-service"), "--make-cert",
             os.path.join(self.work, "cert2"), "--listen", "127.0.0.1:0",
             "--store", "sqlite:" + os.path.join(store_dir, "reports.sqlite")],
            capture_output=True, text=True, timeout=swtest.scaled(30))
        self.ok(run.returncode == 1, f"the service ends with status 1 ({run.returncode})")
        self.ok("cannot open the store sqlite:" in run.stderr,
                f"and says it cannot open the store ({run.stderr.strip().splitlines()[-1:]})")


if __name__ == "__main__":
    sys.exit(swtest.main({"full": "StoreSpace.test_a_full_store_answers_503_and_loses_nothing_answered_200",
                          "read_only": "StoreSpace.test_a_read_only_store_folder_stops_the_start_with_a_reason"},
                         description=__doc__))
