#!/usr/bin/env python3
"""Every command the documentation names can be run as written: each `bash scripts/X.sh` and
`python3 scripts/X.py` in README.md, CONTRIBUTING.md and docs/*.md exists and answers --help
with its usage (status 0); so do the built programs the documents name
(build/bin/report-collector, the bundle's SetupWizard). Also: the README stays a two-minute
read (at most 150 lines), and every relative link in the documents points at a file that is
there.

  commands_test.py --source S --build B
"""

import argparse
import glob
import os
import re
import subprocess
import sys


def documents(source):
    return [os.path.join(source, "README.md"), os.path.join(source, "CONTRIBUTING.md"),
            *sorted(glob.glob(os.path.join(source, "docs", "*.md")))]


def anchors(path):
    """The anchors of a Markdown file's headings, as the usual renderers make them."""
    found, fenced = set(), False
    for line in open(path):
        if line.startswith("```"):
            fenced = not fenced
        elif not fenced and line.startswith("#"):
            title = line.lstrip("#").strip().lower()
            found.add(re.sub(r"[^\w\- ]", "", title).replace(" ", "-"))
    return found


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True)
    ap.add_argument("--build", required=True)
    args = ap.parse_args()
    source, build = os.path.abspath(args.source), os.path.abspath(args.build)
    failures = []
    scripts = set()
    for doc in documents(source):
        text = open(doc).read()
        scripts.update(re.findall(r"\b(bash|python3) (scripts/[\w.-]+\.(?:sh|py))\b", text))
        for target, anchor in re.findall(r"\]\(([^)#\s]*)(?:#([^)\s]*))?\)", text):
            if "://" in target:
                continue
            path = os.path.normpath(os.path.join(os.path.dirname(doc), target)) if target else doc
            if not os.path.exists(path):
                failures.append(f"{os.path.relpath(doc, source)}: a link to {target}, which is not there")
            elif anchor and anchor not in anchors(path):
                failures.append(f"{os.path.relpath(doc, source)}: a link to {target}#{anchor}, "
                                "a heading that is not there")
    if len(scripts) < 5:
        failures.append(f"the documents name only {sorted(scripts)}")
    commands = [[tool, os.path.join(source, script), "--help"] for tool, script in sorted(scripts)]
    commands.append([os.path.join(build, "bin", "report-collector"), "--help"])
    commands.append([os.path.join(build, "SetupWizard.app", "Contents", "MacOS", "SetupWizard"),
                     "--help"])
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    for argv in commands:
        shown = " ".join(os.path.relpath(a, source) if a.startswith(source) else a for a in argv)
        if not os.path.exists(argv[0] if argv[0].startswith("/") else argv[1]):
            failures.append(f"{shown}: no such file")
            continue
        r = subprocess.run(argv, cwd=source, env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                           timeout=120)
        if r.returncode != 0 or len(r.stdout.strip().splitlines()) < 1:
            failures.append(f"{shown}: status {r.returncode}, output {r.stdout[-300:]!r}")
        else:
            print(f"ok: {shown}")
    lines = open(os.path.join(source, "README.md")).read().count("\n")
    if lines > 150:
        failures.append(f"README.md has {lines} lines (at most 150)")
    else:
        print(f"ok: README.md has {lines} lines")
    for f in failures:
        print(f"FAILED: {f}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
