#!/usr/bin/env python3
"""Prints what a demo or try-out run did, from its scratch folder DIR (written by
scripts/try-bundle.sh): the reports the report service deciphered, the run's install funnel
and where the dashboard was, the property lists (written by this run, or found from an
earlier one), the hub (installed by this run or found), this
run's lines of the hub's log, and one last line saying what happened.

  python3 scripts/demo-summary.py DIR

Status 0 when the wizard ended by itself, 1 otherwise.
"""

import argparse
import json
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
import swtest  # noqa: E402  (the property-list loader)


def this_run(path, since):
    """'written by this run' or 'found from an earlier run' (the file's change time)."""
    st = os.stat(path)
    return 'written by this run' if max(st.st_mtime, st.st_ctime) >= since else \
        'found from an earlier run, not rewritten'


def print_reports(out):
    """The reports the service deciphered; answers their names."""
    print()
    print(f"== Reports the service deciphered ({os.path.join(out, 'reports.jsonl')})")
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
    return names


def print_plists(home, bundle_id, since):
    """The patch list and the login agent list, and whether this run wrote them."""
    prefs = os.path.join(home, 'Library', 'Preferences')
    for suffix in ('.patch.plist', '.launchAgents.plist'):
        f = os.path.join(prefs, bundle_id + suffix) if bundle_id else None
        print()
        print(f"== {f or '(no Bundle ID in PatchSetup.plist)'}")
        if f and os.path.isfile(f):
            print(f"  ({this_run(f, since)})")
            for l in open(f, errors='replace').read().splitlines():
                print("  " + l)
        else:
            print("  (not written)")


def install_errors(wizard_log):
    """Whether this run installed, and the installation's error lines."""
    try:
        wlog = open(wizard_log, errors='replace').read()
    except OSError:
        wlog = ''
    installed_now = 'execute result = ' in wlog
    errors = [l.split('] ', 1)[-1] for l in wlog.splitlines()
              if re.search(r'(execute|compile|install) error', l)]
    # The error's text when there is one, its number otherwise.
    errors = [e for e in errors if 'error number' not in e] or errors
    return installed_now, errors


def print_hub(main_program, installed_now):
    """The installed hub's files; answers how it came to be there (None: not installed)."""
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
    return hub_state


def print_hub_log(run):
    """This run's part of the hub's log; answers the arguments of each start."""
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
    return launches


def print_funnel(out, run):
    """The run's install funnel as the service's /api/funnel answered it, and where its
    dashboard was (and how to open it again on this run's store)."""
    print()
    print("== The run's install funnel (/api/funnel)")
    try:
        f = json.load(open(os.path.join(out, 'funnel.json')))
    except (OSError, ValueError):
        f = None
        print(f"  (not answered; see {os.path.join(out, 'funnel.err')})")
    if f:
        for key, label in (('installations', 'installations'), ('opened', 'opened'),
                           ('reached_install', 'reached install'), ('installed', 'installed'),
                           ('retried', 'retried'), ('quit_before_finishing', 'quit before finishing')):
            print(f"  {label:22} {f.get(key)}")
        median = f.get('median_seconds_step1_to_step3')
        if median is not None:
            print(f"  {'step1 to step3':22} {median:.1f} s")
    if run.get('dashboard'):
        print()
        print(f"The dashboard was at {run['dashboard']} while the run went (sign in with the token in "
              f"{run.get('token_file')}); to look again at this run's store:")
        print(f"  {run.get('service')} --store sqlite:{run.get('store')} --make-cert {run.get('cert')} "
              f"--dashboard-token-file {run.get('token_file')} --listen 127.0.0.1:8443")
        print(f"  then https://127.0.0.1:8443/ (the browser trusts {os.path.join(run.get('cert', ''), 'ca.pem')} "
              "or is told to go on)")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("dir", help="the run's scratch folder")
    out = ap.parse_args().dir
    try:
        run = json.load(open(os.path.join(out, 'run.json')))
    except (OSError, ValueError) as e:
        print(f"FAILED: no run information in {out} ({e})")
        sys.exit(1)
    label = run.get('label') or 'Run'
    home = run['home']
    since = os.stat(os.path.join(out, 'started')).st_mtime
    wizard_log = os.path.join(out, 'wizard.log')
    patch = swtest.load_plist_dict(os.path.join(out, 'SetupWizard.app', 'Contents', 'Resources',
                                                'PatchSetup.plist'))
    bundle_id = patch.get('Bundle ID') if isinstance(patch.get('Bundle ID'), str) else ''
    main_program = run.get('main_program') or ''

    names = print_reports(out)
    print_funnel(out, run)
    print_plists(home, bundle_id, since)
    installed_now, errors = install_errors(wizard_log)
    hub_state = print_hub(main_program, installed_now)
    launches = print_hub_log(run)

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

if __name__ == "__main__":
    main()
