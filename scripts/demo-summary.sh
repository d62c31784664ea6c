#!/usr/bin/env bash
# Prints what a demo run did: the reports the collector deciphered, the property lists the
# wizard wrote, where the hub was installed and the arguments it was started with.
set -uo pipefail
out=$1
prefs=$HOME/Library/Preferences
bundle_id=$(python3 -c 'import plistlib,sys; print(plistlib.load(open(sys.argv[1],"rb")).get("Bundle ID",""))' \
  "$out/SetupWizard.app/Contents/Resources/PatchSetup.plist" 2>/dev/null)
main_program=$(python3 -c 'import plistlib,sys; print(plistlib.load(open(sys.argv[1],"rb")).get("Main Program",""))' \
  "$out/SetupWizard.app/Contents/Resources/PatchSetup.plist" 2>/dev/null)

echo
echo "== Reports the collector deciphered ($out/reports.jsonl)"
if [ -s "$out/reports.jsonl" ]; then
  python3 - "$out/reports.jsonl" <<'PY'
import json, sys
for line in open(sys.argv[1]):
    r = json.loads(line)
    rep = r.get('report') or {}
    info, log = rep.get('UserActivityInfo', {}), rep.get('UserActivityLog', {})
    print(f"  {r.get('received','')}  {log.get('Name')}  GUID={info.get('GUID')}  "
          f"MachineID={info.get('MachineID')}  OS={info.get('OS_Name')} {info.get('OS_Version')}  "
          f"PID={log.get('TargetPID')} VID={log.get('TargetVID')}")
PY
else
  echo "  (none)"
fi

for f in "$prefs/$bundle_id.patch.plist" "$prefs/$bundle_id.launchAgents.plist"; do
  echo
  echo "== $f"
  if [ -f "$f" ]; then sed 's/^/  /' "$f"; else echo "  (not written)"; fi
done

echo
echo "== The hub"
if [ -d "$main_program" ]; then
  echo "  installed at: $main_program"
  find "$main_program" -maxdepth 3 | sed 's/^/    /'
else
  echo "  not installed at $main_program"
fi
hub_log="$HOME/Library/Logs/Quorvane Hub.log"
if [ -f "$hub_log" ]; then
  echo "  started with (from $hub_log):"
  tail -n 5 "$hub_log" | sed 's/^/    /'
fi
if [ -d "$out/shots" ] && ls "$out/shots"/*.png >/dev/null 2>&1; then
  echo
  echo "== Screenshots"
  ls "$out/shots"/*.png | sed 's/^/  /'
fi
echo
echo "The wizard's log: $out/wizard.log"
