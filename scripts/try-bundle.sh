#!/usr/bin/env bash
# A packager's try-out: runs a SetupWizard bundle against the report service and prints what
# it received, deciphered, the run's install funnel and the dashboard's address.
#
#   bash scripts/try-bundle.sh [options] BUNDLE
#
#   --headless       walk the wizard with key presses in a virtual display (Xvfb)
#   --window         open the real window for you to click through
#                    (neither: the window when a display answers and a terminal is attached,
#                    headless otherwise)
#   --dir DIR        scratch folder for this run (default: a new one under build/try-runs/)
#   --home DIR       HOME for the wizard (default: DIR/home, so no real preferences change)
#   --build DIR      build folder holding bin/report-service (default: build)
#   --timeout S      end the wizard after S seconds (default: 180 headless, 900 in a window)
#   --shield-library run the wizard with an empty private /Library (as root, or with
#                    --user-namespace), so the machine-wide old-updater removal cannot touch the
#                    real one; otherwise refuse to run while that folder exists
#   --user-namespace headless and not root: run the wizard as root of a user namespace of its
#                    own (unshare --user --map-root-user), so the install step takes the same
#                    root path without a prompt; what it writes stays owned by you. It sees a
#                    root folder of its own (scripts/lib/userns-root.sh): the system's programs
#                    and DIR, so HOME and the package's install location must lie in DIR (as
#                    the demo's do).
#   --label TEXT     the name of the run in the last line (default: Try-out)
#
# BUNDLE is copied into the scratch folder and only the copy changes: its "Report Endpoint"
# names the report service (a free port of 127.0.0.1, a certificate of its own, its CA trusted
# through SSL_CERT_FILE, a store of this run's own, DIR/reports.sqlite, and a dashboard token
# made for the run, DIR/dashboard.token); it deciphers under the copy's "Report Key", or the
# build's.
# The package installs wherever its install-location says.
#
# Ends by itself within TIMEOUT + 40 seconds; the last line says what happened. Status 0 when
# the wizard ended by itself, 1 otherwise.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; }
mode= dir= home= build=$root/build timeout= shield=0 userns=0 label=Try-out bundle=
while [ $# -gt 0 ]; do
  case $1 in
    --headless) mode=headless ;;
    --window) mode=window ;;
    --dir) dir=${2:?--dir needs a folder}; shift ;;
    --home) home=${2:?--home needs a folder}; shift ;;
    --build) build=${2:?--build needs a folder}; shift ;;
    --timeout) timeout=${2:?--timeout needs seconds}; shift ;;
    --shield-library) shield=1 ;;
    --user-namespace) userns=1 ;;
    --label) label=${2:?--label needs a text}; shift ;;
    -h|--help) usage; exit 0 ;;
    -*) echo "unknown option $1" >&2; usage >&2; exit 2 ;;
    *) [ -z "$bundle" ] || { echo "one bundle only" >&2; exit 2; }; bundle=$1 ;;
  esac
  shift
done
[ -n "$bundle" ] || { usage >&2; exit 2; }
case $timeout in ''|*[!0-9]*) [ -z "$timeout" ] || { echo "bad --timeout: $timeout" >&2; exit 2; } ;; esac

finished=0
fail() {  # the one last line of a run that went wrong
  finished=1
  echo "$label FAILED: $*"
  exit 1
}

[ -x "$bundle/Contents/MacOS/SetupWizard" ] || fail "$bundle is not a SetupWizard bundle (no Contents/MacOS/SetupWizard)"
service=$build/bin/report-service
[ -x "$service" ] || fail "no report service at $service (build first: bash scripts/run.sh builds it)"

if [ -z "$dir" ]; then
  mkdir -p "$root/build/try-runs"
  dir=$(mktemp -d "$root/build/try-runs/run-$(date +%Y%m%d-%H%M%S)-XXXX")
fi
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
home=${home:-$dir/home}
mkdir -p "$home"
home=$(cd "$home" && pwd)

# Which way a person can answer: a display that answers and a terminal to start from.
# xvfb-run's display is a virtual one nobody sees, so it counts as none.
display_answers() {
  case ${XAUTHORITY:-} in */xvfb-run.*/Xauthority) return 1 ;; esac
  if [ -n "${DISPLAY:-}" ]; then
    timeout 5 xdotool getdisplaygeometry >/dev/null 2>&1 && return 0
  fi
  [ -n "${WAYLAND_DISPLAY:-}" ] || return 1
  case $WAYLAND_DISPLAY in /*) [ -S "$WAYLAND_DISPLAY" ] ;; *) [ -S "${XDG_RUNTIME_DIR:-/nonexistent}/$WAYLAND_DISPLAY" ] ;; esac
}
if [ -z "$mode" ]; then
  if [ -t 0 ] && [ -t 1 ] && display_answers; then mode=window; else mode=headless; fi
fi
[ -n "$timeout" ] || { [ "$mode" = window ] && timeout=900 || timeout=180; }
started=$(date +%s)
deadline=$((started + timeout))
left() { echo $((deadline - $(date +%s))); }

: >"$dir/started"  # the files this run writes are newer than this one
hub_log=$home/Library/Logs/Quorvane\ Hub.log
hub_log_offset=$(stat -c %s "$hub_log" 2>/dev/null || echo 0)

app=$dir/SetupWizard.app
rm -rf "$app" "$dir/shots" "$dir/reports.jsonl" "$dir/port" "$dir/display" "$dir/funnel.json" \
  "$dir/reports.sqlite" "$dir/reports.sqlite-wal" "$dir/reports.sqlite-shm" "$dir/report.key" \
  "$dir/dashboard.token"
mkdir -p "$dir/shots"
cp -a "$bundle" "$app"
wizard=$app/Contents/MacOS/SetupWizard

# The copy's own names: its settings file (<CFBundleName>Setting.plist), the report key.
read_bundle() {
  local name settings key
  name=$(python3 "$root/scripts/lib/plist.py" get --lenient "$app/Contents/Info.plist" CFBundleName)
  case $name in ''|*/*) name=SetupWizard ;; esac
  settings=$app/Contents/Resources/${name}Setting.plist
  key=$(python3 "$root/scripts/lib/plist.py" get --lenient "$settings" "Report Key")
  case $key in *$'\n'*) key= ;; esac
  printf '%s\n%s\n' "$settings" "$key"
}
{ read -r settings_plist; read -r report_key; } < <(read_bundle)

# The report service, stopped only once the wizard has gone (its last reports come at exit).
# The secrets go to it in files of mode 0600, not on its command line.
(umask 077
 od -An -N16 -tx1 /dev/urandom | tr -d ' \n' >"$dir/dashboard.token"
 [ -z "$report_key" ] || printf '%s\n' "$report_key" >"$dir/report.key")
service_args=(--make-cert "$dir/cert" --listen 127.0.0.1:0 --port-file "$dir/port"
              --store "sqlite:$dir/reports.sqlite" --collect-to "$dir/reports.jsonl"
              --dashboard-token-file "$dir/dashboard.token")
[ -z "$report_key" ] || service_args+=(--key-file "$dir/report.key")
"$service" "${service_args[@]}" >"$dir/service.log" 2>&1 &
service_pid=$!
wizard_pid= xvfb_pid=
stop_pid() {  # PID [grace seconds]: SIGTERM, then SIGKILL after the grace
  local pid=$1 grace=${2:-5} i
  kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < grace * 10; i++)); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
}
cleanup() {
  local status=$?
  [ -z "$wizard_pid" ] || stop_pid "$wizard_pid" 15
  stop_pid "$service_pid"
  [ -z "$xvfb_pid" ] || stop_pid "$xvfb_pid"
  rm -rf "$dir/runtime"
  rmdir "$dir/.ns-root" 2>/dev/null || true
  # Whatever ended the run early, it still gets its one last line.
  [ "$finished" = 1 ] || echo "$label FAILED: the run stopped before its summary (status $status); see $dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP
for _ in $(seq 100); do [ -s "$dir/port" ] && break; kill -0 "$service_pid" 2>/dev/null || break; sleep 0.1; done
[ -s "$dir/port" ] || { sed 's/^/  /' "$dir/service.log"; fail "the report service did not start (see $dir/service.log)"; }
port=$(cat "$dir/port")
export SSL_CERT_FILE=$dir/cert/ca.pem

python3 "$root/scripts/lib/plist.py" set --create "$settings_plist" \
  "Report Endpoint=https://127.0.0.1:$port/installer/log" ||
  fail "cannot write the report endpoint into $settings_plist"

# The wizard's own command line: HOME, trust, and the private /Library when asked. Without a
# session's runtime folder the wizard and the hub it starts share one of this run's, removed at
# the end (Qt would otherwise leave /tmp/runtime-<user> behind).
wizard_env=(HOME="$home" SSL_CERT_FILE="$SSL_CERT_FILE")
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  mkdir -m 0700 "$dir/runtime"
  wizard_env+=(XDG_RUNTIME_DIR="$dir/runtime")
fi
wizard_cmd=(env "${wizard_env[@]}" "$wizard")
as_ns_root=0
[ "$userns" = 1 ] && [ "$mode" = headless ] && [ "$(id -u)" != 0 ] && as_ns_root=1
if [ "$as_ns_root" = 1 ]; then
  unshare --user --map-root-user --mount true 2>/dev/null ||
    fail "this machine makes no user namespace for an unprivileged account (unshare --user --map-root-user fails), so nobody can grant the install step headless; run as root (sudo bash scripts/run.sh), or in a desktop session (bash scripts/run.sh --window)"
  echo "The wizard runs as root of a user namespace of its own: the install step takes the root path, and every file stays yours."
fi
if [ "$as_ns_root" = 1 ]; then
  # A root folder of the namespace's own (no /Library in it: nothing to shield).
  wizard_cmd=(unshare --user --map-root-user --mount --propagation private --
              sh "$root/scripts/lib/userns-root.sh" "$dir" "${wizard_cmd[@]}")
elif [ "$shield" = 1 ] && [ -d /Library ] && [ "$(id -u)" != 0 ]; then
  # No private /Library without root: refuse only when there is something to protect.
  [ ! -e "/Library/Application Support/Quorvane/Updrift" ] ||
    fail "/Library/Application Support/Quorvane/Updrift exists and the wizard would remove it; run as root (it then sees a private /Library), headless, or with --system"
elif [ "$shield" = 1 ] && [ -d /Library ]; then
  wizard_cmd=(unshare --mount --propagation private -- sh -c \
    'mount -t tmpfs -o mode=0755 sw-library /Library && exec "$@"' sh "${wizard_cmd[@]}")
fi

# This run's hub: a process started from the installed "Main Program" with this run's HOME.
main_program=$(python3 "$root/scripts/lib/plist.py" get --lenient \
  "$app/Contents/Resources/PatchSetup.plist" "Main Program")
this_runs_hubs() {
  [ -n "$main_program" ] || return 0
  local p exe
  for p in /proc/[0-9]*; do
    exe=$(readlink "$p/exe" 2>/dev/null) || continue
    # (a hub started in a user namespace's root folder shows it under $dir/.ns-root)
    case $exe in "$main_program"/Contents/MacOS/*|"$dir/.ns-root$main_program"/Contents/MacOS/*) ;; *) continue ;; esac
    tr '\0' '\n' <"$p/environ" 2>/dev/null | grep -qxF "HOME=$home" && echo "${p#/proc/}"
  done
}

hubs_before=" $(this_runs_hubs | tr '\n' ' ')"  # already running: not this run's to end
outcome=ended wizard_status=
if [ "$mode" = window ]; then
  echo "Opening the wizard; reports go to the report service on 127.0.0.1:$port."
  echo "Click through it; it is closed for you after $timeout seconds. Its log: $dir/wizard.log"
  "${wizard_cmd[@]}" >"$dir/wizard.log" 2>&1 &
  wizard_pid=$!
  while kill -0 "$wizard_pid" 2>/dev/null && [ "$(left)" -gt 0 ]; do sleep 0.5; done
else
  echo "Headless: the wizard runs in a virtual display (Xvfb) and is walked with key presses;"
  echo "it is stopped if it has not ended after $timeout seconds."
  # A display number drawn from a high range and checked free (lock file, socket, abstract
  # socket): the low numbers Xvfb would pick by itself are where servers of other runs, some in
  # mount namespaces of their own, meet. Xvfb writes the number to the descriptor when ready.
  display_in_use() {
    [ -e "/tmp/.X$1-lock" ] || [ -e "/tmp/.X11-unix/X$1" ] ||
      grep -q "@/tmp/.X11-unix/X$1\$" /proc/net/unix 2>/dev/null
  }
  : >"$dir/xvfb.log"
  for _ in $(seq 30); do
    n=$((200 + $(od -An -N2 -tu2 /dev/urandom | tr -d ' ') % 29800))
    display_in_use "$n" && continue
    exec 3>"$dir/display"
    Xvfb ":$n" -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset >>"$dir/xvfb.log" 2>&1 &
    xvfb_pid=$!
    exec 3>&-
    while [ ! -s "$dir/display" ] && kill -0 "$xvfb_pid" 2>/dev/null && [ "$(left)" -gt 0 ]; do
      sleep 0.1
    done
    [ -s "$dir/display" ] && break
    stop_pid "$xvfb_pid"
    xvfb_pid=
  done
  [ -s "$dir/display" ] || fail "Xvfb did not start (see $dir/xvfb.log)"
  export DISPLAY=:$(head -n 1 "$dir/display") QT_QPA_PLATFORM=xcb
  # Ready means answering a client, not only a number written.
  until timeout 5 xdotool getdisplaygeometry >/dev/null 2>&1; do
    kill -0 "$xvfb_pid" 2>/dev/null && [ "$(left)" -gt 0 ] ||
      fail "Xvfb on $DISPLAY does not answer (see $dir/xvfb.log)"
    sleep 0.2
  done
  unset WAYLAND_DISPLAY

  "${wizard_cmd[@]}" >"$dir/wizard.log" 2>&1 &
  wizard_pid=$!

  alive() { kill -0 "$wizard_pid" 2>/dev/null && [ "$(left)" -gt 0 ]; }
  shot() {  # a screenshot that fails or times out costs only the picture
    if timeout 10 import -window root "$dir/shots/$1.png" 2>/dev/null; then
      echo "  screenshot: $dir/shots/$1.png"
    fi
    return 0
  }
  wizard_window() {
    local t=$(left)
    [ "$t" -gt 10 ] && t=10
    [ "$t" -gt 0 ] || return 0
    timeout "$t" xdotool search --sync --onlyvisible --pid "$wizard_pid" --name 'Setup' 2>/dev/null | head -n 1 || true
  }
  press_return() {
    local win
    win=$(wizard_window)
    [ -n "$win" ] || return 1
    timeout 5 xdotool windowfocus --sync "$win" 2>/dev/null || true
    timeout 5 xdotool key --window "$win" Return
  }
  count() { grep -c -- "$1" "$dir/wizard.log" 2>/dev/null || true; }
  settle() {  # waits while a package installation is under way, then a moment more
    sleep 1
    while alive; do
      [ "$(count 'LaunchAgents')" -le "$(count 'execute result\|execute error\|compile error\|install error')" ] && break
      sleep 0.1
    done
    sleep 1
  }

  # The first window may take long on a small or busy machine: look for it while the wizard
  # runs, up to the run's own bound.
  win=
  while [ -z "$win" ] && alive; do win=$(wizard_window); done
  if [ -n "$win" ]; then
    settle
    echo "Window: $(timeout 5 xdotool getwindowname "$win" 2>/dev/null || true)"
    n=1
    shot "$n-wizard"
    while alive && [ "$n" -lt 5 ]; do
      echo "Pressing Return"
      press_return || break
      n=$((n + 1))
      settle
      kill -0 "$wizard_pid" 2>/dev/null && shot "$n-wizard"
    done
    # It ends by itself after the launch or the notice; give it the time it takes to deliver
    # its last reports.
    for _ in $(seq 200); do alive || break; sleep 0.1; done
  else
    outcome=no-window
  fi
fi

if kill -0 "$wizard_pid" 2>/dev/null; then
  if [ "$outcome" != no-window ]; then
    [ "$(left)" -gt 0 ] && outcome=stuck || outcome=stopped
  fi
  echo "Stopping the wizard (it had not ended by itself)."
  stop_pid "$wizard_pid" 15  # SIGTERM: it reports "Install-step999" and delivers what is queued
fi
wait "$wizard_pid" 2>/dev/null && wizard_status=0 || wizard_status=$?
wizard_pid=
[ "$mode" = headless ] && shot "after-the-wizard"

# A headless run's hub has nobody to close it: end it by its PID.
hubs_left=
for pid in $(this_runs_hubs); do
  case $hubs_before in *" $pid "*) continue ;; esac
  if [ "$mode" = headless ]; then stop_pid "$pid"; else hubs_left+=" $pid"; fi
done
# The run's funnel, asked of the service with the dashboard token before it stops.
python3 - "$port" "$dir/dashboard.token" "$SSL_CERT_FILE" >"$dir/funnel.json" 2>"$dir/funnel.err" <<'PY' ||
import json, ssl, sys, urllib.request
port, token_file, ca = sys.argv[1:4]
request = urllib.request.Request(f"https://127.0.0.1:{port}/api/funnel",
                                 headers={"Authorization": "Bearer " + open(token_file).read().strip()})
with urllib.request.urlopen(request, context=ssl.create_default_context(cafile=ca), timeout=10) as r:
    print(json.dumps(json.load(r), indent=1))
PY
  rm -f "$dir/funnel.json"
stop_pid "$service_pid"
[ -z "$xvfb_pid" ] || stop_pid "$xvfb_pid"
xvfb_pid=

cat >"$dir/run.json" <<JSON
$(python3 -c 'import json,sys; print(json.dumps(dict(zip(sys.argv[1::2], sys.argv[2::2]))))' \
  label "$label" mode "$mode" outcome "$outcome" status "$wizard_status" timeout "$timeout" \
  seconds "$(( $(date +%s) - started ))" home "$home" hub_log "$hub_log" \
  hub_log_offset "$hub_log_offset" main_program "$main_program" hubs_left "${hubs_left# }" \
  dashboard "https://127.0.0.1:$port/" token_file "$dir/dashboard.token" \
  service "$service" store "$dir/reports.sqlite" cert "$dir/cert")
JSON
rm -rf "$dir/runtime"
rmdir "$dir/.ns-root" 2>/dev/null || true
finished=1
trap - EXIT
summary=0
python3 "$root/scripts/demo-summary.py" "$dir" 2>&1 | tee "$dir/summary.txt" || summary=${PIPESTATUS[0]}
case $(tail -n 1 "$dir/summary.txt") in
  "$label done "*|"$label FAILED: "*) exit "$summary" ;;
  *) echo "$label FAILED: the summary of the run failed (status $summary); see $dir"; exit 1 ;;
esac
