#!/usr/bin/env python3
"""The wizard's own reports from a whole-program run arrive in the report service's store and
show in its funnel: an unattended trial install (the real SetupWizard from a copy of the built
bundle, the real installer tool, the fixture package and profiler, no display) reports to a
report-service on loopback; /api/funnel then counts one installation opened, reached the
install and installed, and /api/reports lists its three reports with their fields. A second,
plain-mode run finds the hub installed and quits from its notice: the funnel counts it as
installed (found installed), not as a quit. Both once more with the service on a PostgreSQL
server of the test's own (initdb and pg_ctl in a scratch folder, run as nobody), when
PostgreSQL is installed.

Root only, as the unattended install (the installer writes as root).

  whole_program_test.py --build B
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import swtest  # noqa: E402
from swtest import PRODUCT_BUILD, check, expected_machine_id, wait_for  # noqa: E402
import unattended_test  # noqa: E402  (its bundle case: Case)


class WholeProgram(swtest.CheckedCase):

    @classmethod
    def setUpClass(cls):
        swtest.skip_unless_tools("bsdtar", "cpio")
        if os.geteuid() != 0:
            raise unittest.SkipTest("the unattended install runs as root (the installer writes as root)")
        cls.build = swtest.options.build
        cls.work = tempfile.mkdtemp(prefix="sw-report-service-")
        os.chmod(cls.work, 0o755)
        cls.service = None
        try:
            cls.service = swtest.ReportService(cls.build, cls.work, store=cls.store(cls.work))
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def store(cls, work):
        return None  # the service's default: SQLite in its folder

    @classmethod
    def tearDownClass(cls):
        swtest.tear_down([cls.service] if cls.service else [], cls.work, swtest.options.keep)

    def test_an_installation_shows_in_the_funnel(self):
        case = unattended_test.Case(self.build, self.work, "trial", self.service)
        try:
            status, _, err = case.run("--unattended")
            self.ok(status == 0, f"the unattended trial install ends with 0 ({status}: {err[-1:]})")
            funnel = wait_for(lambda: (lambda f: f if f["installed"] == 1 else None)(
                self.service.api("/api/funnel")), 20, "the installation in the funnel")
            counts = {k: funnel[k] for k in ("installations", "opened", "reached_install",
                                              "installed", "retried", "quit_before_finishing")}
            self.ok(counts == {"installations": 1, "opened": 1, "reached_install": 1,
                               "installed": 1, "retried": 0, "quit_before_finishing": 0},
                    f"the funnel: opened 1, reached install 1, installed 1 ({counts})")
            self.ok(funnel["conversion"]["opened_to_installed"] == 1.0 and
                    funnel["median_seconds_step1_to_step3"] >= 0, "conversion and median time")
            build = self.service.api(f"/api/funnel?product_build={PRODUCT_BUILD}")
            self.ok(build["installed"] == 1, "the installation under its product build")

            guid = swtest.read_plist(os.path.join(case.prefs, case.bundle_id + ".patch.plist"))[
                "Installer GUID"]
            rows = self.service.api(f"/api/reports?guid={guid}")
            self.ok([r["step"] for r in rows] == ["Install-step1", "Install-step2", "Install-step3"],
                    f"its three reports in order ({[r['step'] for r in rows]})")
            machine_id = expected_machine_id()
            check(all(r["machine_id"] == machine_id and r["product_build"] == PRODUCT_BUILD and
                      r["pid"] == "1234" and r["vid"] == "5" and r["sender"] == "127.0.0.1"
                      for r in rows), f"their columns ({rows[0]})")
            print("ok: the reports' columns: machine identifier, product build, PID, VID, sender")
            type(self).trial = case
        finally:
            case.stop_hub()

    def test_the_plain_notice_counts_as_installed(self):
        """A plain-mode run that finds the hub installed quits from its notice."""
        case = getattr(self, "trial", None)
        self.assertIsNotNone(case, "needs the first case's installation")
        case.settings("Quorvane Hub")
        status, _, err = case.run("--unattended")
        self.ok(status == 0 and err[-1:] == [
            "SetupWizard: found a previous installation of Quorvane Hub; nothing to do"],
            f"the plain run finds the hub installed ({status}: {err[-1:]})")
        funnel = wait_for(lambda: (lambda f: f if f["found_installed"] == 1 else None)(
            self.service.api("/api/funnel")), 20, "the notice in the funnel")
        counts = {k: funnel[k] for k in ("installations", "opened", "reached_install",
                                          "installed", "found_installed", "retried",
                                          "quit_before_finishing")}
        self.ok(counts == {"installations": 2, "opened": 2, "reached_install": 2, "installed": 2,
                           "found_installed": 1, "retried": 0, "quit_before_finishing": 0},
                f"the notice's run counts as installed, not as a quit ({counts})")


class PostgresServer:
    """A PostgreSQL server in a scratch folder of its own under /tmp (owned by nobody, who runs
    the server, when the test runs as root); its socket there, no TCP listener."""
    BIN = "/usr/lib/postgresql/15/bin"

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="sw-pg-")
        self.user = None
        if os.geteuid() == 0:
            self.user = "nobody"
            shutil.chown(self.dir, self.user)
        self.data = os.path.join(self.dir, "data")
        self.run("initdb", "-D", self.data, "-U", "sw", "-A", "trust", "-E", "UTF8",
                 "--locale=C", "--no-sync")
        self.run("pg_ctl", "-D", self.data, "-l", os.path.join(self.dir, "server.log"), "-w",
                 "-o", f"-k {self.dir} -p 5432 -c listen_addresses= -c fsync=off", "start")
        self.uri = f"postgresql:///postgres?host={self.dir}&port=5432&user=sw"

    def run(self, program, *args):
        command = [os.path.join(self.BIN, program), *args]
        if self.user:
            command = ["runuser", "-u", self.user, "--"] + command
        subprocess.run(command, check=True, cwd=self.dir, stdout=subprocess.DEVNULL)

    def stop(self):
        try:
            self.run("pg_ctl", "-D", self.data, "-w", "-m", "fast", "stop")
        finally:
            shutil.rmtree(self.dir, ignore_errors=True)


class WholeProgramOnPostgres(WholeProgram):
    server = None
    trial = None  # its own first case's, not the SQLite run's

    @classmethod
    def store(cls, work):
        if not os.access(os.path.join(PostgresServer.BIN, "initdb"), os.X_OK):
            raise unittest.SkipTest("PostgreSQL is not installed (Debian's postgresql package)")
        cls.server = PostgresServer()
        return cls.server.uri

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        if cls.server:
            cls.server.stop()


CASES = {"whole_program": WholeProgram, "whole_program_postgres": WholeProgramOnPostgres}

if __name__ == "__main__":
    sys.exit(swtest.main(CASES, description=__doc__))
