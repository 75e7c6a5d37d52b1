#!/usr/bin/python3
"""A stand-in notification server on the session bus: it owns
org.freedesktop.Notifications, says which capabilities it has, and writes
every Notify call it gets as one line of JSON to RECORD.

    /usr/bin/python3 tests/e2e/notification_standin.py RECORD [--no-markup] [--no-answer]

With --no-markup it does not offer "body-markup", so a body is plain text;
with --no-answer it records Notify calls but never answers them, as a hung
server would. It runs until SIGTERM. The driver waits for the name to have an owner
before it counts on the server (see wait_for_owner)."""

import json
import signal
import sys

from gi.repository import Gio, GLib

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"

INTERFACE_XML = """<node>
 <interface name="org.freedesktop.Notifications">
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="Notify">
   <arg name="app_name" type="s" direction="in"/><arg name="replaces_id" type="u" direction="in"/>
   <arg name="app_icon" type="s" direction="in"/><arg name="summary" type="s" direction="in"/>
   <arg name="body" type="s" direction="in"/><arg name="actions" type="as" direction="in"/>
   <arg name="hints" type="a{sv}" direction="in"/><arg name="expire_timeout" type="i" direction="in"/>
   <arg name="id" type="u" direction="out"/>
  </method>
  <method name="CloseNotification"><arg name="id" type="u" direction="in"/></method>
  <method name="GetServerInformation">
   <arg name="name" type="s" direction="out"/><arg name="vendor" type="s" direction="out"/>
   <arg name="version" type="s" direction="out"/><arg name="protocol_version" type="s" direction="out"/>
  </method>
  <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
 </interface>
</node>"""

NOTIFY_FIELDS = ("app_name", "replaces_id", "app_icon", "summary", "body", "actions", "hints", "expire_timeout")


def wait_for_owner(timeout_s=10):
    """Waits until a process owns the name on this session bus; raises
    TimeoutError when none does within timeout_s."""
    import time
    bus = Gio.bus_get_sync(Gio.BusType.SESSION)
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        reply = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                              "NameHasOwner", GLib.Variant("(s)", (NAME,)), None, Gio.DBusCallFlags.NONE, 5000, None)
        if reply.unpack()[0]:
            return
        time.sleep(0.05)
    raise TimeoutError(f"no owner of {NAME} after {timeout_s} s")


def main():
    record_path = sys.argv[1]
    capabilities = ["body"] if "--no-markup" in sys.argv[2:] else ["body", "body-markup"]
    answer = "--no-answer" not in sys.argv[2:]
    loop = GLib.MainLoop()
    counter = [0]
    unanswered = []  # held, so that no error answers them either

    def on_call(_connection, _sender, _path, _interface, method, parameters, invocation):
        if method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (capabilities,)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("stand-in", "Tollimar tests", "1", "1.2")))
        elif method == "Notify":
            with open(record_path, "a", encoding="utf-8") as record:
                record.write(json.dumps(dict(zip(NOTIFY_FIELDS, parameters.unpack())), ensure_ascii=False) + "\n")
            counter[0] += 1
            if answer:
                invocation.return_value(GLib.Variant("(u)", (counter[0],)))
            else:
                unanswered.append(invocation)
        else:
            invocation.return_value(None)

    bus = Gio.bus_get_sync(Gio.BusType.SESSION)
    interface = Gio.DBusNodeInfo.new_for_xml(INTERFACE_XML).interfaces[0]
    bus.register_object(PATH, interface, on_call, None, None)
    Gio.bus_own_name_on_connection(bus, NAME, Gio.BusNameOwnerFlags.NONE, None, lambda *_: loop.quit())
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    loop.run()


if __name__ == "__main__":
    main()
