#!/usr/bin/env bash
# Prints what a demo or try-out run did, from its scratch folder DIR (written by
# scripts/try-bundle.sh): the reports the collector deciphered, the property lists (written by
# this run, or found from an earlier one), the hub (installed by this run or found), this
# run's lines of the hub's log, and one last line saying what happened.
#   bash scripts/demo-summary.sh DIR
# Status 0 when the wizard ended by itself, 1 otherwise.
set -uo pipefail
case ${1:-} in -h|--help) sed -n '2,/^set -uo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;; esac
exec python3 - "$1" <<'PY'
import json, os, plistlib, re, sys

out = sys.argv[1]
try:
    run = json.load(open(os.path.join(out, 'run.json')))
except (OSError, ValueError) as e:
    print(f"FAILED: no run information in {out} ({e})")
    sys.exit(1)
label = run.get('label') or 'Run'
home = run['home']
since = os.stat(os.path.join(out, 'started')).st_mtime
wizard_log = os.path.join(out, 'wizard.log')

def load(path):
    try:
        with open(path, 'rb') as f:
            v = plistlib.load(f)
        return v if isinstance(v, dict) else {}
    except Exception:
        return {}

def this_run(path):
    """'written by this run' or 'found from an earlier run' (the file's change time)."""
    st = os.stat(path)
    return 'written by this run' if max(st.st_mtime, st.st_ctime) >= since else \
        'found from an earlier run, not rewritten'

patch = load(os.path.join(out, 'SetupWizard.app', 'Contents', 'Resources', 'PatchSetup.plist'))
bundle_id = patch.get('Bundle ID') if isinstance(patch.get('Bundle ID'), str) else ''
main_program = run.get('main_program') or ''

print()
print(f"== Reports the collector deciphered ({os.path.join(out, 'reports.jsonl')})")
names = []
try:
    lines = [l for l in open(os.path.join(out, 'reports.jsonl')) if l.strip()]
except OSError:
    lines = []
for line in lines:
    try:
        r = json.loads(line)
    except ValueError:
        continue
    rep = r.get('report') or {}
    info, log = rep.get('UserActivityInfo', {}), rep.get('UserActivityLog', {})
    if not rep:
        names.append('(not JSON)')
        print(f"  {r.get('received', '')}  (not JSON) {r.get('text', '')[:120]}")
        continue
    names.append(str(log.get('Name')))
    print(f"  {r.get('received', '')}  {log.get('Name')}  GUID={info.get('GUID')}  "
          f"MachineID={info.get('MachineID')}  OS={info.get('OS_Name')} {info.get('OS_Version')}  "
          f"PID={log.get('TargetPID')} VID={log.get('TargetVID')}")
if not lines:
    print("  (none)")

prefs = os.path.join(home, 'Library', 'Preferences')
for suffix in ('.patch.plist', '.launchAgents.plist'):
    f = os.path.join(prefs, bundle_id + suffix) if bundle_id else None
    print()
    print(f"== {f or '(no Bundle ID in PatchSetup.plist)'}")
    if f and os.path.isfile(f):
        print(f"  ({this_run(f)})")
        for l in open(f, errors='replace').read().splitlines():
            print("  " + l)
    else:
        print("  (not written)")

try:
    wlog = open(wizard_log, errors='replace').read()
except OSError:
    wlog = ''
installed_now = 'execute result = ' in wlog
errors = [l.split('] ', 1)[-1] for l in wlog.splitlines()
          if re.search(r'(execute|compile|install) error', l)]
# The error's text when there is one, its number otherwise.
errors = [e for e in errors if 'error number' not in e] or errors

print()
print("== The hub")
hub_state = None
if main_program and os.path.isdir(main_program):
    hub_state = 'installed by this run' if installed_now else 'found installed from an earlier run'
    print(f"  {main_program} ({hub_state})")
    for dirpath, dirs, files in os.walk(main_program):
        depth = dirpath[len(main_program):].count(os.sep)
        if depth >= 3:
            dirs[:] = []
        for name in sorted(dirs + files):
            print("    " + os.path.join(dirpath, name))
else:
    print(f"  not installed at {main_program or '(no Main Program in PatchSetup.plist)'}")

# This run's part of the hub's log only: what was appended after the run started.
launches = []
hub_log = run.get('hub_log', '')
try:
    with open(hub_log, 'rb') as f:
        f.seek(int(run.get('hub_log_offset') or 0))
        new = f.read().decode(errors='replace').splitlines()
except OSError:
    new = []
if new:
    print(f"  started by this run (from {hub_log}):")
    for l in new:
        print("    " + l)
        if re.search(r' Quorvane Hub\[\d+\] started with', l):
            launches.append([])
        elif launches:
            launches[-1].append(l)
else:
    print("  not started by this run")

shots = sorted(os.listdir(os.path.join(out, 'shots'))) if os.path.isdir(os.path.join(out, 'shots')) else []
if shots:
    print()
    print("== Screenshots")
    for s in shots:
        print("  " + os.path.join(out, 'shots', s))

print()
print(f"The wizard's log: {wizard_log}")
if run.get('hubs_left'):
    print(f"The hub is still running (PID {run['hubs_left']}); close its window to end it.")

received = f"the service received {len(names)} report{'s' if len(names) != 1 else ''}" + \
    (f" ({', '.join(names)})" if names else '')
secs = run.get('seconds', '?')
outcome = run.get('outcome')
if outcome == 'ended' and run.get('status') == '0':
    what = []
    if hub_state == 'installed by this run':
        what.append(f"installed {main_program}")
    elif hub_state:
        what.append(f"found {main_program} already installed")
    else:
        what.append("installed nothing")
    what.append(f"launched the hub with {' '.join(launches[-1]) or 'no arguments'}"
                if launches else "launched nothing")
    print(f"{label} done in {secs} s: {', '.join(what)}; {received}.")
    sys.exit(0)
if outcome == 'no-window':
    why = "the wizard's window did not appear"
elif outcome == 'stuck':
    why = "the wizard did not end by itself after the last key press and was stopped"
elif outcome == 'stopped':
    why = f"the wizard had not ended after {run.get('timeout')} s and was stopped"
else:
    why = f"the wizard ended with status {run.get('status')}"
if errors:
    why += f" after the installation failed ({errors[-1]})"
    if os.getuid() != 0 and run.get('mode') == 'headless':
        why += " (nobody can answer polkit's administrator prompt headless: run as root, or in a window)"
print(f"{label} FAILED: {why}; {received}; see {wizard_log}")
sys.exit(1)
PY
