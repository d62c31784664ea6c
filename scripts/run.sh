#!/usr/bin/env bash
# The main job, the demo: installs what is missing, builds, makes a demo bundle for this run
# and runs it against the report service (scripts/try-bundle.sh), then prints what happened.
#
#   bash scripts/run.sh [--headless | --window] [--system] [--broken-package]
#                       [--dir DIR] [--timeout S] [--no-build | --build DIR]
#
#   --headless        walk the wizard with key presses in a virtual display (Xvfb)
#   --window          open the real window for you to click through
#                     (neither: the window when a display answers and a terminal is attached,
#                     headless otherwise)
#   --system          install for real: the hub into /opt/Quorvane, the property lists and the
#                     hub's log into your home folder, the real bundle identifier
#   --broken-package  show the failure path: the package is cut short and the installer
#                     refuses it
#   --dir DIR         this run's scratch folder (default: a new one under build/demo-runs/);
#                     reuse one to see what a second run finds installed
#   --timeout S       stop the wizard after S seconds (default: 180 headless, 900 in a window)
#   --no-build        use build/ as it is
#   --build DIR       use the bundle already built in DIR as it is (no build)
#
# By default everything stays in the scratch folder: HOME, the install location (the package
# is made for this run with its install-location there), the logs, and a bundle identifier of
# this run's own, so the quit request reaches only this run's hub. Ends by itself within the
# timeout + 40 seconds; the last line says what happened.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
. scripts/lib/owner.sh

usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; }
system=0 broken=0 dir= build_it=1 build=build pass=()
while [ $# -gt 0 ]; do
  case $1 in
    --headless|--window) pass+=("$1") ;;
    --timeout) pass+=("$1" "${2:?--timeout needs seconds}"); shift ;;
    --system) system=1 ;;
    --broken-package) broken=1 ;;
    --dir) dir=${2:?--dir needs a folder}; shift ;;
    --no-build) build_it=0 ;;
    --build) build=${2:?--build needs a folder}; build_it=0; shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
  shift
done

# Under sudo the build and the run folders stay the invoking account's (the run's own hub
# included): handed back when the run ends, whichever way it ends.
hand_back_at_exit "$root/build"
said=0  # whether the one last line has been printed
at_exit() {
  local status=$?
  [ "$said" = 1 ] || [ "$status" = 0 ] ||
    echo "Demo FAILED: the demo stopped while preparing its run (status $status)"
  hand_back
}
trap at_exit EXIT
trap 'exit 130' INT TERM HUP

if [ "$build_it" = 1 ]; then
  bash scripts/install-deps.sh || { said=1; exit 1; }
  mkdir -p build
  echo "Building into build/ (the log: build/build.log)"
  { cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
    cmake --build build -j "$(nproc)"; } >build/build.log 2>&1 ||
    { tail -n 30 build/build.log 2>/dev/null; said=1; echo "Demo FAILED: the build failed (see build/build.log)"; exit 1; }
fi
build=$(cd "$build" 2>/dev/null && pwd) && [ -d "$build/SetupWizard.app" ] ||
  { said=1; echo "Demo FAILED: no SetupWizard.app in the build folder (build first: bash scripts/run.sh)"; exit 1; }

if [ -z "$dir" ]; then
  mkdir -p build/demo-runs
  dir=$(mktemp -d "$root/build/demo-runs/run-$(date +%Y%m%d-%H%M%S)-XXXX")
fi
case $dir in /*) ;; *) dir=$PWD/$dir ;; esac
hand_back_at_exit "$dir"  # before it exists: a new folder in one of yours is yours
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
bundle=$dir/bundle/SetupWizard.app
rm -rf "$dir/bundle" "$dir/package-work"
mkdir -p "$dir/bundle"
cp -a "$build/SetupWizard.app" "$bundle"
res=$bundle/Contents/Resources

if [ "$system" = 1 ]; then
  echo "Installing for real: /opt/Quorvane, $HOME/Library, the bundle identifier com.quorvane.hub."
  home=$HOME
  # Under sudo with the caller's HOME kept, the lists and the hub's log there stay the caller's.
  [ "$(stat -c %u "$HOME" 2>/dev/null)" != "${SUDO_UID:-x}" ] || hand_back_at_exit "$HOME/Library"
  extra=()
else
  home=$dir/home
  install=$dir/install
  mkdir -p "$home" "$install"
  # A package of this run's own: the built hub under a bundle identifier of this run,
  # installed into the scratch folder, and package settings naming both.
  build_no=$(python3 scripts/lib/plist.py get "$res/PatchSetup.plist" "Product Build")
  bundle_id=com.quorvane.hub.demo$(od -An -N4 -tx1 /dev/urandom | tr -d ' \n')
  if [ -f "$dir/bundle-id" ]; then bundle_id=$(cat "$dir/bundle-id"); else echo "$bundle_id" >"$dir/bundle-id"; fi
  hub="$dir/package-work/Quorvane Hub.app"
  mkdir -p "$dir/package-work"
  cp -a "$build/demo/Quorvane Hub.app" "$hub"
  python3 scripts/lib/plist.py set "$hub/Contents/Info.plist" "CFBundleIdentifier=$bundle_id"
  python3 scripts/lib/plist.py set "$res/PatchSetup.plist" "Main Program=$install/Quorvane Hub.app" \
    "Bundle ID=$bundle_id" "Plist Path=$install/Quorvane Hub.app/Contents/Resources/com.quorvane.hub.plist"
  PACKAGE_BUILDER="$build/bin/package-builder" sh demo/package/make-package.sh "$hub" demo/package "$bundle_id.pkg" "$build_no" "$install" \
    "$dir/package-work/pkg" "$res/PreInstallQVL.pkg"
  # As a normal account headless, the wizard runs as root of a user namespace of its own, so
  # the install step is the real root path into the scratch folder with no prompt to answer.
  # The machine-wide old-updater folder is removed after an installation: the wizard sees a
  # private empty /Library (or, as a normal account in a window, does not run while such a
  # folder exists).
  extra=(--user-namespace --shield-library)
fi

if [ "$broken" = 1 ]; then
  pkg=$res/PreInstallQVL.pkg
  truncate -s $(( $(stat -c %s "$pkg") / 2 )) "$pkg"
  echo "The package is cut short: the installation will fail."
fi

# Under sudo the run folder is the caller's before the wizard starts: the installer tool
# refuses an install location reached from the caller's folders into root's.
hand_back
status=0
said=1  # from here on the try-out prints the last line, whatever happens
bash scripts/try-bundle.sh --label Demo --dir "$dir" --home "$home" --build "$build" \
  "${extra[@]}" "${pass[@]}" "$bundle" || status=$?
exit "$status"
