#!/usr/bin/env python3
"""Fills a report store with N made-up reports, for the funnel's figures: installations of
four to five reports over 90 days (most reach the install step, some retry, some quit, a few
are the plain wizard that found the product installed), five product builds, twelve OS
versions. The store's schema must exist (start the service on it once).
  fill-reports.py sqlite FILE N        inserts into the SQLite store, then takes it back to
                                       the first schema (reports only), so that the service
                                       computes its installations from the reports
  fill-reports.py copy N               writes COPY text for PostgreSQL's
                                       COPY reports (received_ms, ...) FROM STDIN
"""
import os
import random
import sqlite3
import sys
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
import swtest  # noqa: E402  (the report's text)

COLUMNS = ("received_ms", "sender", "text", "guid", "machine_id", "step", "product_build",
           "os_version", "pid", "vid", "lid", "oem", "package_language", "check_update_edition")
BUILDS = ["1201", "1234", "1240", "1302", "1310"]
OSES = ["10.13.6", "10.14.6", "10.15.7", "11.7.10", "12.7.6", "13.6.9", "14.7.2", "15.2",
        "15.1", "14.6.1", "13.5", "12.6"]


def rows(n):
    rnd = random.Random(24)
    start = 1_780_000_000_000
    made = 0
    while made < n:
        guid = str(uuid.UUID(int=rnd.getrandbits(128))).upper()
        build, os_version = rnd.choice(BUILDS), rnd.choice(OSES)
        t = start + rnd.randrange(90 * 86_400_000)
        steps = ["Install-step1"]
        r = rnd.random()
        if r < 0.8:
            steps.append("Install-step2")
            if rnd.random() < 0.1:
                steps.append("Install-step2")
            e = rnd.random()
            if e < 0.75:
                steps.append("Install-step3")
            elif e < 0.8:
                steps += ["Install-step999", "Install-step999"]
            else:
                steps.append("Install-step999")
        else:
            steps.append("Install-step999")
        for step in steps:
            if made == n:
                return
            t += rnd.randrange(1_000, 120_000)
            yield (t, "127.0.0.1", swtest.report_text(guid, step, build, os_version), guid, "RFFFFFFFFFFF",
                   step, build, os_version, "17", "2", "1", "0", "1", "1")
            made += 1


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "sqlite":
        db = sqlite3.connect(sys.argv[2])
        db.execute("PRAGMA journal_mode=WAL")
        db.executemany("INSERT INTO reports (%s) VALUES (%s)"
                       % (",".join(COLUMNS), ",".join("?" * len(COLUMNS))), rows(int(sys.argv[3])))
        db.commit()
        db.executescript("DROP TABLE installations; UPDATE schema_version SET version = 1;")
        db.execute("ANALYZE")
        db.close()
    elif len(sys.argv) == 3 and sys.argv[1] == "copy":
        out = sys.stdout
        for row in rows(int(sys.argv[2])):
            out.write("\t".join(str(v).replace("\\", "\\\\") for v in row) + "\n")
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
