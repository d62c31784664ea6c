#!/usr/bin/env python3
"""Property lists for the shell scripts: one value read, or values set.

  python3 scripts/lib/plist.py get [--lenient] FILE KEY
      prints the string (or number) under KEY; status 1 when the file cannot be read or has no
      such key. --lenient prints an empty line instead (and for a value that is no string).
  python3 scripts/lib/plist.py set [--create] FILE KEY=VALUE...
      sets string values and writes the file back; --create starts from an empty dictionary
      when FILE does not exist.

The reading and writing is the tests' own (tests/support/swtest.py).
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                                "support"))
import swtest  # noqa: E402


def get(args):
    if args.lenient:
        value = swtest.load_plist_dict(args.file).get(args.key)
        print(value if isinstance(value, str) else "")
        return 0
    try:
        value = swtest.read_plist(args.file)[args.key]
    except (OSError, ValueError, KeyError, TypeError) as e:
        print(f"plist: {args.file}: no {args.key!r} ({e!r})", file=sys.stderr)
        return 1
    print(value)
    return 0


def set_values(args):
    pairs = []
    for item in args.values:
        key, sep, value = item.partition("=")
        if not sep or not key:
            print(f"plist: not KEY=VALUE: {item!r}", file=sys.stderr)
            return 2
        pairs.append((key, value))
    try:
        plist = {} if args.create and not os.path.exists(args.file) else swtest.read_plist(args.file)
        plist.update(pairs)
        swtest.write_plist(args.file, plist)
    except (OSError, ValueError, AttributeError) as e:
        print(f"plist: cannot set {', '.join(k for k, _ in pairs)} in {args.file} ({e})",
              file=sys.stderr)
        return 1
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="command", required=True)
    g = sub.add_parser("get", help="print one value")
    g.add_argument("--lenient", action="store_true")
    g.add_argument("file")
    g.add_argument("key")
    s = sub.add_parser("set", help="set string values")
    s.add_argument("--create", action="store_true")
    s.add_argument("file")
    s.add_argument("values", nargs="+", metavar="KEY=VALUE")
    args = ap.parse_args()
    return get(args) if args.command == "get" else set_values(args)


if __name__ == "__main__":
    sys.exit(main())
