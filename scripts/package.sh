#!/usr/bin/env bash
# Builds Release and writes the shipped bundle:
#   OUTDIR/SetupWizard.app                                 self-contained (cmake --install)
#   OUTDIR/SetupWizard-<version>-linux-x86_64.tar.gz       that bundle, modes kept
# Usage: bash scripts/package.sh [OUTDIR]   (default build/dist)
# BUILD_DIR (default build-release) and JOBS (default: the number of processors) may be set.
# The build uses the strict warning set and fails on a warning (SW_WERROR=OFF to look past one).
# Under sudo the build folder and OUTDIR stay the invoking account's.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
. scripts/lib/owner.sh
case ${1:-} in -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;; esac
bash scripts/install-deps.sh

out=${1:-build/dist}
build=${BUILD_DIR:-build-release}
jobs=${JOBS:-$(nproc)}
case $out in /*) ;; *) out=$PWD/$out ;; esac
case $build in /*) ;; *) build=$PWD/$build ;; esac
hand_back_at_exit "$out" "$build"  # before they exist: a new folder in one of yours is yours
trap hand_back EXIT
mkdir -p "$out" "$build"
out=$(cd "$out" && pwd)

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DSW_SANITIZE= -DSW_BUILD_TESTS=OFF \
  -DSW_BUILD_BENCH=OFF -DSW_BUILD_FUZZERS=OFF -DSW_BUILD_GUI=ON -DSW_STRICT_WARNINGS=ON \
  -DSW_WERROR="${SW_WERROR:-ON}" >/dev/null
cmake --build "$build" -j "$jobs"
rm -rf "$out/SetupWizard.app"
if ! cmake --install "$build" --prefix "$out" --strip >"$build/install.log" 2>&1; then
  cat "$build/install.log" >&2
  echo "package: install failed (log: $build/install.log)" >&2
  exit 1
fi
grep -e '^-- Bundle' "$build/install.log" || true

# The version is CMake's project version, as the bundle's Info.plist carries it.
version=$(python3 -c 'import plistlib, sys
print(plistlib.load(open(sys.argv[1], "rb"))["CFBundleShortVersionString"])' \
  "$out/SetupWizard.app/Contents/Info.plist")
archive="$out/SetupWizard-$version-linux-x86_64.tar.gz"
rm -f "$archive"
tar -C "$out" --owner=0 --group=0 --numeric-owner -czf "$archive" SetupWizard.app
echo "package: $out/SetupWizard.app ($(du -sh "$out/SetupWizard.app" | cut -f1))"
echo "package: $archive ($(du -h "$archive" | cut -f1))"
