#!/usr/bin/env bash
# The installer tool against bsdtar on the same package, in the same run: peak memory and
# time for installing a package whose payload is 50 MB and 500 MB (BENCH_INSTALLER_SIZES,
# in MB), and packages of many small files: 20,000 of 4 KiB and 100,000 of 16 bytes
# (BENCH_INSTALLER_FILES, COUNTxBYTES). The baseline is bsdtar streaming the same work:
# reading the Payload member out of the xar archive and unpacking its gzip'd cpio onto disk
# (`bsdtar -xOf PKG Payload | bsdtar -xf - -C DIR`), then `sync -f DIR`, since bsdtar makes
# nothing durable and the tool does. Goals: peak memory at most 2x the baseline's on every
# case; time at most 1.0x on the 50 MB, 500 MB and 20,000-file cases. Last, the cost of
# depth: a payload of 1,500 and one of 6,000 nested folders (BENCH_INSTALLER_DEPTHS), the
# tool's time against itself (no bsdtar: it walks each path from the top, so it is no
# baseline here); linear growth is about 4x, the goal at most 6x. Each payload size is also
# installed signed (package-builder --sign, checked against its CA with -trust-anchor and
# -require-signature) against the same package unsigned: the goal is at most 1.05x the time
# for the 500 MB install (smaller ones are shown without a goal: their time is mostly sync).
#   bash scripts/bench-installer.sh [BUILD_DIR]    (BUILD_DIR must hold bin/installer and
#                                                   bin/package-builder)
set -euo pipefail
case ${1:-} in -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;; esac
cd "$(dirname "$0")/.."
build=${1:-build-bench}
if [ ! -x "$build/bin/installer" ] || [ ! -x "$build/bin/package-builder" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DSW_BUILD_GUI=OFF -DSW_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" -j 6 --target installer package-builder
fi
export PACKAGE_BUILDER="$PWD/$build/bin/package-builder"
sizes=${BENCH_INSTALLER_SIZES:-50 500}
files=${BENCH_INSTALLER_FILES:-20000x4096 100000x16}
depths=${BENCH_INSTALLER_DEPTHS:-1500 6000}
reps=${BENCH_INSTALLER_REPETITIONS:-3}
scratch=$(mktemp -d "$PWD/$build/bench-installer.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

python3 scripts/lib/bench-installer.py "$build/bin/installer" "$scratch" "$reps" "$files" "$depths" $sizes
