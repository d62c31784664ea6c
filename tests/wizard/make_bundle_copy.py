#!/usr/bin/env python3
"""Copies a built SetupWizard.app and swaps files in its Resources folder.

    make_bundle_copy.py SRC.app DEST.app [--resource NAME=FILE]... [--remove NAME]...

A packager's own installer is the same bundle with other resources; nothing is rebuilt.
Tests call swtest.copy_bundle(src, dest, resources={name: path}, remove=[name]) itself.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from swtest import copy_bundle  # noqa: E402


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("src")
    ap.add_argument("dest")
    ap.add_argument("--resource", action="append", default=[], metavar="NAME=FILE")
    ap.add_argument("--remove", action="append", default=[], metavar="NAME")
    args = ap.parse_args(argv)
    resources = {}
    for item in args.resource:
        name, sep, path = item.partition("=")
        if not sep:
            ap.error(f"--resource wants NAME=FILE, not {item!r}")
        resources[name] = path
    copy_bundle(args.src, args.dest, resources, args.remove)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
