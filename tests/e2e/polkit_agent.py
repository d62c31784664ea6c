#!/usr/bin/python3
"""A polkit authentication agent for one process that answers every request with Cancel.

Registers on the system bus for the process given (pid, its start time, its uid), writes
"registered" on standard output once the authority has taken it, and answers each
BeginAuthentication as a desktop agent does when the user presses Cancel: with the error
org.freedesktop.PolicyKit1.Error.Cancelled. Each request's action id is appended to a file.

Usage: polkit_agent.py PID UID REQUESTS_FILE
Runs as the account whose process it serves, with Debian's python3-dbus and python3-gi.
"""

import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

AGENT_PATH = "/com/quorvane/SetupWizardTest/Agent"


class Cancelled(dbus.exceptions.DBusException):
    _dbus_error_name = "org.freedesktop.PolicyKit1.Error.Cancelled"


class Agent(dbus.service.Object):
    def __init__(self, bus, requests_file):
        super().__init__(bus, AGENT_PATH)
        self.requests_file = requests_file

    @dbus.service.method("org.freedesktop.PolicyKit1.AuthenticationAgent",
                         in_signature="sssa{ss}sa(sa{sv})", out_signature="")
    def BeginAuthentication(self, action_id, message, icon_name, details, cookie, identities):
        with open(self.requests_file, "a") as f:
            f.write(f"{action_id}\n")
        raise Cancelled("Authentication dialog was dismissed by the user")

    @dbus.service.method("org.freedesktop.PolicyKit1.AuthenticationAgent",
                         in_signature="s", out_signature="")
    def CancelAuthentication(self, cookie):
        pass


def start_time(pid):
    # Field 22 of /proc/PID/stat; the command name (field 2) may hold spaces, so count from ")".
    with open(f"/proc/{pid}/stat") as f:
        text = f.read()
    return int(text[text.rindex(")") + 2:].split()[19])


def main():
    pid, uid, requests_file = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    agent = Agent(bus, requests_file)
    authority = dbus.Interface(
        bus.get_object("org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority"),
        "org.freedesktop.PolicyKit1.Authority")
    subject = ("unix-process", {"pid": dbus.UInt32(pid), "start-time": dbus.UInt64(start_time(pid)),
                                "uid": dbus.Int32(uid)})
    authority.RegisterAuthenticationAgent(subject, "C", AGENT_PATH)
    print("registered", flush=True)
    GLib.MainLoop().run()
    del agent


if __name__ == "__main__":
    main()
