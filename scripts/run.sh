#!/usr/bin/env bash
# The main job: installs what is missing, builds, assembles the demo bundle, starts the report
# collector with its own certificate and opens the wizard with the demo settings pointing the
# reports at the collector.
#   With a display (DISPLAY or WAYLAND_DISPLAY): the real window; you click through it.
#   Without one: the same program under Xvfb, walked through its steps with real key presses;
#   a screenshot of each step is saved, then what happened is printed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/install-deps.sh

jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"

out=$root/build/demo-run
rm -rf "$out"
mkdir -p "$out/shots"
app=$out/SetupWizard.app
cp -a build/SetupWizard.app "$app"

# The report collector on a free loopback port, with a certificate of its own.
collector=build/bin/report-collector
"$collector" --make-cert "$out/cert" --port 0 --port-file "$out/port" --out "$out/reports.jsonl" \
  >"$out/collector.log" 2>&1 &
collector_pid=$!
cleanup() {
  kill "$collector_pid" 2>/dev/null || true
  [ -n "${xvfb_pid:-}" ] && kill "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT
for _ in $(seq 100); do [ -s "$out/port" ] && break; sleep 0.1; done
[ -s "$out/port" ] || { cat "$out/collector.log"; echo "the report collector did not start"; exit 1; }
port=$(cat "$out/port")
export SSL_CERT_FILE=$out/cert/ca.pem

# Point the demo's reports at the collector.
python3 - "$app/Contents/Resources/SetupWizardSetting.plist" "$port" <<'PY'
import plistlib, sys
path, port = sys.argv[1], sys.argv[2]
with open(path, 'rb') as f:
    settings = plistlib.load(f)
settings['Report Endpoint'] = f'https://127.0.0.1:{port}/installer/log'
with open(path, 'wb') as f:
    plistlib.dump(settings, f)
PY

wizard=$app/Contents/MacOS/SetupWizard
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "Opening the wizard (reports go to the collector on 127.0.0.1:$port)."
  "$wizard" || true
  bash scripts/demo-summary.sh "$out"
  exit 0
fi

echo "No display: running the wizard under Xvfb and walking it with key presses."
# Xvfb picks a free display number itself and writes it to the given descriptor when ready.
exec 3>"$out/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >"$out/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 3>&-
for _ in $(seq 100); do [ -s "$out/display" ] && break; sleep 0.1; done
[ -s "$out/display" ] || { cat "$out/xvfb.log"; echo "Xvfb did not start"; exit 1; }
export DISPLAY=:$(head -n 1 "$out/display")

"$wizard" >"$out/wizard.log" 2>&1 &
wizard_pid=$!

shot() { import -window root "$out/shots/$1.png" 2>/dev/null && echo "  screenshot: $out/shots/$1.png"; }
wizard_window() { timeout 10 xdotool search --sync --onlyvisible --name 'Setup' 2>/dev/null | head -n 1; }
press_return() {
  local win
  win=$(wizard_window)
  [ -n "$win" ] || return 1
  xdotool windowfocus --sync "$win" 2>/dev/null || true
  xdotool key --window "$win" Return
}
count() { grep -c -- "$1" "$out/wizard.log" 2>/dev/null || true; }
settle() {  # waits while a package installation is under way, then a moment more
  sleep 1
  for _ in $(seq 600); do
    [ "$(count 'LaunchAgents')" -le "$(count 'execute result\|execute error\|compile error')" ] && break
    sleep 0.1
  done
  sleep 1
}

[ -n "$(wizard_window)" ] || { cat "$out/wizard.log"; echo "the wizard window did not appear"; exit 1; }
settle
echo "Window: $(xdotool getwindowname "$(wizard_window)")"
n=1
shot "$n-wizard"
while kill -0 "$wizard_pid" 2>/dev/null && [ "$n" -lt 5 ]; do
  echo "Pressing Return"
  press_return || break
  n=$((n + 1))
  settle
  kill -0 "$wizard_pid" 2>/dev/null && shot "$n-wizard"
done
for _ in $(seq 200); do kill -0 "$wizard_pid" 2>/dev/null || break; sleep 0.1; done
sleep 1
shot "$n-after-the-wizard"
wait "$wizard_pid" || true

bash scripts/demo-summary.sh "$out"
