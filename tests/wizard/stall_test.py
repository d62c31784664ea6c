#!/usr/bin/env python3
"""The wizard's main thread never stalls long over a whole walk: with a hardware profiler that
takes half a second, the longest time its window leaves the window manager's ping unanswered
stays within 400 ms (swtest.measure_stall walks it; scripts/measure-stall.py prints the same
figure for other delays and disk counts)."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import swtest  # noqa: E402

PROFILER_DELAY = 0.5
BOUND_MS = 400


class MainThreadStall(swtest.CheckedCase):

    def test_slow_profiler_does_not_stall_the_window(self):
        swtest.skip_unless_tools("Xvfb", "xdotool", "bsdtar", "cpio")
        f = swtest.measure_stall(swtest.options.build, profiler_delay=PROFILER_DELAY, disks=0,
                                 keep=swtest.options.keep)
        print(f"profiler {PROFILER_DELAY} s: longest main-thread stall {f['longest_ms']:.0f} ms "
              f"at {f['longest_at_ms'] / 1000:.1f} s into the walk ({f['pings']:.0f} pings)")
        self.assertLessEqual(f["longest_ms"], BOUND_MS,
                             f"the longest main-thread stall with a {PROFILER_DELAY} s profiler")


if __name__ == "__main__":
    sys.exit(swtest.main({"all": MainThreadStall}, description=__doc__))
