#!/usr/bin/env python3
"""Every command the documentation names can be run as written: each `bash scripts/X.sh` and
`python3 scripts/X.py` in README.md, CONTRIBUTING.md and docs/*.md exists and answers --help
with its usage (status 0); so do the built programs the documents name
(build/bin/report-service, the bundle's SetupWizard). Also: the README stays a two-minute
read (at most 150 lines), and every relative link in the documents points at a file that is
there.

  commands_test.py --source S --build B
"""

import glob
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import swtest  # noqa: E402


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


def links(source):
    """(document, target, anchor) for every relative link in the documents."""
    for doc in documents(source):
        for target, anchor in re.findall(r"\]\(([^)#\s]*)(?:#([^)\s]*))?\)", open(doc).read()):
            if "://" not in target:
                yield doc, target, anchor


def scripts_named(source):
    """The (tool, script) pairs the documents name as commands."""
    found = set()
    for doc in documents(source):
        found.update(re.findall(r"\b(bash|python3) (scripts/[\w.-]+\.(?:sh|py))\b", open(doc).read()))
    return sorted(found)


class Documents(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.source = os.path.abspath(swtest.options.source)
        cls.build = swtest.options.build

    def test_links_point_at_what_is_there(self):
        source = self.source
        for doc, target, anchor in links(source):
            path = os.path.normpath(os.path.join(os.path.dirname(doc), target)) if target else doc
            with self.subTest(doc=os.path.relpath(doc, source), target=target, anchor=anchor):
                self.assertTrue(os.path.exists(path),
                                f"{os.path.relpath(doc, source)}: a link to {target}, which is not there")
                if anchor:
                    self.assertIn(anchor, anchors(path),
                                  f"{os.path.relpath(doc, source)}: a link to {target}#{anchor}, "
                                  "a heading that is not there")

    def test_commands_answer_help(self):
        source, build = self.source, self.build
        scripts = scripts_named(source)
        self.assertGreaterEqual(len(scripts), 5, f"the documents name only {scripts}")
        commands = [[tool, os.path.join(source, script), "--help"] for tool, script in scripts]
        commands.append([os.path.join(build, "bin", "report-service"), "--help"])
        commands.append([os.path.join(build, "SetupWizard.app", "Contents", "MacOS", "SetupWizard"),
                         "--help"])
        env = dict(os.environ)
        env.pop("DISPLAY", None)
        for argv in commands:
            shown = " ".join(os.path.relpath(a, source) if a.startswith(source) else a for a in argv)
            with self.subTest(command=shown):
                self.assertTrue(os.path.exists(argv[0] if argv[0].startswith("/") else argv[1]),
                                f"{shown}: no such file")
                r = subprocess.run(argv, cwd=source, env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                   timeout=120)
                self.assertTrue(r.returncode == 0 and len(r.stdout.strip().splitlines()) >= 1,
                                f"{shown}: status {r.returncode}, output {r.stdout[-300:]!r}")
                print(f"ok: {shown}")

    def test_readme_is_short(self):
        lines = open(os.path.join(self.source, "README.md")).read().count("\n")
        self.assertLessEqual(lines, 150, f"README.md has {lines} lines (at most 150)")


if __name__ == "__main__":
    sys.exit(swtest.main({"all": Documents}, description=__doc__,
                         extra=lambda ap: ap.add_argument("--source", required=True)))
