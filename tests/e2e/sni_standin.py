#!/usr/bin/python3
"""A stand-in for a panel's StatusNotifierItem side on the session bus: the
watcher (org.kde.StatusNotifierWatcher), one host that registers with it,
and a control object through which the driver asks what the host sees and
has it click an item as a panel would.

    /usr/bin/python3 tests/e2e/sni_standin.py [--no-host]

The driver starts it inside its private D-Bus session (see SniStandIn below)
and ends it with SIGTERM, or SIGKILL to play a panel that crashes. With
--no-host only the watcher is there until the driver calls StartHost: a
watcher without a host shows nothing, so it is no tray."""

import os
import signal
import sys
import time

from gi.repository import Gio, GLib

WATCHER_NAME = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
ITEM_INTERFACE = "org.kde.StatusNotifierItem"
ITEM_DEFAULT_PATH = "/StatusNotifierItem"
CONTROL_NAME = "org.tollimar.E2E.TrayStandIn"
CONTROL_PATH = "/Control"
BUS_NAME, BUS_PATH = "org.freedesktop.DBus", "/org/freedesktop/DBus"
# What a host gives an item's methods as the click's place on the screen.
CLICK_AT = (400, 460)
# A call the item leaves unanswered this long counts as one that never returns.
ITEM_CALL_TIMEOUT_MS = 3000

WATCHER_XML = """<node>
 <interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
  <signal name="StatusNotifierHostUnregistered"/>
 </interface>
</node>"""

CONTROL_XML = """<node>
 <interface name="org.tollimar.E2E.TrayStandIn">
  <method name="Items"><arg type="as" direction="out"/></method>
  <method name="Events"><arg type="a(dss)" direction="out"/></method>
  <method name="GetAll"><arg name="item" type="s" direction="in"/>
   <arg type="a{sv}" direction="out"/></method>
  <method name="Click"><arg name="item" type="s" direction="in"/><arg name="method" type="s" direction="in"/>
   <arg name="count" type="u" direction="in"/><arg name="gap_ms" type="u" direction="in"/>
   <arg type="a(bds)" direction="out"/></method>
  <method name="StartHost"/>
 </interface>
</node>"""


def split_item(item):
    """An item as the watcher lists it, "<bus name><object path>", split in two."""
    slash = item.index("/")
    return item[:slash], item[slash:]


class StandIn:
    def __init__(self, with_host):
        self.events = []  # (CLOCK_MONOTONIC seconds, kind, detail)
        self.items = []   # registered items, in order
        self.hosts = []   # registered hosts' bus names
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION)
        address = Gio.dbus_address_get_for_bus_sync(Gio.BusType.SESSION)
        # The host has a connection of its own, as a panel in another process would.
        self.host_bus = Gio.DBusConnection.new_for_address_sync(
            address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
        self.host_name = f"org.kde.StatusNotifierHost-{os.getpid()}"
        self.with_host = with_host

        self.bus.signal_subscribe(BUS_NAME, BUS_NAME, "NameOwnerChanged", BUS_PATH, None,
                                  Gio.DBusSignalFlags.NONE, self._name_owner_changed)
        self.bus.register_object(WATCHER_PATH, Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0],
                                 self._watcher_call, self._watcher_property, None)
        # Every signal an item sends, as a host that follows its items sees them.
        self.host_bus.signal_subscribe(None, ITEM_INTERFACE, None, None, None, Gio.DBusSignalFlags.NONE,
                                       self._item_signal)
        self.host_bus.register_object(CONTROL_PATH, Gio.DBusNodeInfo.new_for_xml(CONTROL_XML).interfaces[0],
                                      self._control_call, None, None)

    def note(self, kind, detail=""):
        self.events.append((time.monotonic(), kind, detail))

    def start(self):
        if not request_name(self.bus, WATCHER_NAME):
            raise SystemExit(f"{WATCHER_NAME} is taken")
        self.note("watcher", WATCHER_NAME)
        if self.with_host:
            self.start_host(lambda: request_name(self.host_bus, CONTROL_NAME))
        else:
            request_name(self.host_bus, CONTROL_NAME)

    def start_host(self, then=None):
        """Registers the host with the watcher the way a panel does: by a call
        over the bus, answered later (the watcher is in this same process)."""
        request_name(self.host_bus, self.host_name)

        def registered(connection, result):
            connection.call_finish(result)
            if then:
                then()
        self.host_bus.call(WATCHER_NAME, WATCHER_PATH, WATCHER_NAME, "RegisterStatusNotifierHost",
                           GLib.Variant("(s)", (self.host_name,)), None, Gio.DBusCallFlags.NONE, 5000,
                           None, registered)

    # -- the watcher ------------------------------------------------------

    def _watcher_call(self, connection, sender, path, interface, method, parameters, invocation):
        (service,) = parameters.unpack()
        if method == "RegisterStatusNotifierItem":
            # The argument is the item's bus name (its object is then at
            # /StatusNotifierItem) or an object path on the caller's connection.
            if service.startswith("/"):
                name, item_path = sender, service
            else:
                name, item_path = service, ITEM_DEFAULT_PATH
            item = name + item_path
            if not has_owner(connection, name):
                invocation.return_dbus_error("org.freedesktop.DBus.Error.ServiceUnknown", f"{name} is not on the bus")
                return
            if item not in self.items:
                self.items.append(item)
                self.note("item-registered", item)
                self._emit("StatusNotifierItemRegistered", GLib.Variant("(s)", (item,)))
            invocation.return_value(None)
        elif method == "RegisterStatusNotifierHost":
            name = sender if service.startswith("/") else service
            if name not in self.hosts:
                self.hosts.append(name)
                self.note("host-registered", name)
                self._emit("StatusNotifierHostRegistered", None)
            invocation.return_value(None)
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    def _watcher_property(self, connection, sender, path, interface, name):
        if name == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", list(self.items))
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", bool(self.hosts))
        if name == "ProtocolVersion":
            return GLib.Variant("i", 0)
        return None

    def _emit(self, signal_name, parameters):
        self.bus.emit_signal(None, WATCHER_PATH, WATCHER_NAME, signal_name, parameters)

    def _name_owner_changed(self, connection, sender, path, interface, signal_name, parameters):
        name, _old, new = parameters.unpack()
        if new:
            return
        for item in [i for i in self.items if split_item(i)[0] == name]:
            self.items.remove(item)
            self.note("item-unregistered", item)
            self._emit("StatusNotifierItemUnregistered", GLib.Variant("(s)", (item,)))
        if name in self.hosts:
            self.hosts.remove(name)
            self.note("host-unregistered", name)
            self._emit("StatusNotifierHostUnregistered", None)

    # -- the host ---------------------------------------------------------

    def _item_signal(self, connection, sender, path, interface, signal_name, parameters):
        self.note(signal_name, sender + path)

    def _control_call(self, connection, sender, path, interface, method, parameters, invocation):
        args = parameters.unpack()
        if method == "Items":
            invocation.return_value(GLib.Variant("(as)", (list(self.items),)))
        elif method == "Events":
            invocation.return_value(GLib.Variant("(a(dss))", (list(self.events),)))
        elif method == "StartHost":
            self.start_host()
            invocation.return_value(None)
        elif method == "GetAll":
            self._get_all(args[0], invocation)
        elif method == "Click":
            self._click(*args, invocation)
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    def _get_all(self, item, invocation):
        name, item_path = split_item(item)

        def done(connection, result):
            try:
                reply = connection.call_finish(result)
            except GLib.Error as error:
                invocation.return_gerror(error)
                return
            invocation.return_value(reply)
        self.host_bus.call(name, item_path, "org.freedesktop.DBus.Properties", "GetAll",
                           GLib.Variant("(s)", (ITEM_INTERFACE,)), GLib.VariantType("(a{sv})"),
                           Gio.DBusCallFlags.NONE, ITEM_CALL_TIMEOUT_MS, None, done)

    def _click(self, item, method, count, gap_ms, invocation):
        """Sends count calls of method gap_ms apart without waiting for their
        answers (a panel's clicks do not wait either), then answers with each
        call's outcome: (answered, seconds until the answer, error)."""
        name, item_path = split_item(item)
        arguments = GLib.Variant("(is)", (1, "vertical")) if method == "Scroll" else GLib.Variant("(ii)", CLICK_AT)
        outcomes = [None] * count

        def send(index):
            sent = time.monotonic()
            self.note("call", f"{method} {item}")

            def answered(connection, result):
                try:
                    connection.call_finish(result)
                    outcomes[index] = (True, time.monotonic() - sent, "")
                except GLib.Error as error:
                    outcomes[index] = (False, time.monotonic() - sent, error.message)
                if all(o is not None for o in outcomes):
                    invocation.return_value(GLib.Variant("(a(bds))", (outcomes,)))
            self.host_bus.call(name, item_path, ITEM_INTERFACE, method, arguments, None,
                               Gio.DBusCallFlags.NONE, ITEM_CALL_TIMEOUT_MS, None, answered)
            return False

        for index in range(count):
            if index == 0 or gap_ms == 0:
                send(index)
            else:
                GLib.timeout_add(index * gap_ms, send, index)


def request_name(connection, name):
    reply = connection.call_sync(BUS_NAME, BUS_PATH, BUS_NAME, "RequestName",
                                 GLib.Variant("(su)", (name, 4)),  # 4: do not queue
                                 None, Gio.DBusCallFlags.NONE, 5000, None)
    return reply.unpack()[0] == 1  # 1: we are the primary owner


def has_owner(connection, name):
    reply = connection.call_sync(BUS_NAME, BUS_PATH, BUS_NAME, "NameHasOwner", GLib.Variant("(s)", (name,)),
                                 None, Gio.DBusCallFlags.NONE, 5000, None)
    return reply.unpack()[0]


def serve():
    stand_in = StandIn(with_host="--no-host" not in sys.argv[1:])
    loop = GLib.MainLoop()
    for signum in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signum, loop.quit)
    stand_in.start()
    loop.run()


# -- the driver's side ------------------------------------------------------


class SniStandIn:
    """Starts the stand-in as a process of the run and talks to its control
    object."""

    def __init__(self, processes, env, name="sni-standin"):
        self.processes = processes
        self.env = env
        self.name = name
        self.process = None
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION)

    def start(self, host=True, timeout=10):
        from tollimar_harness.waits import wait_for
        argv = ["/usr/bin/python3", os.path.abspath(__file__)] + ([] if host else ["--no-host"])
        self.process = self.processes.start(self.name, argv, env=self.env)
        wait_for(lambda: self.process.poll() is not None or has_owner(self.bus, CONTROL_NAME), timeout,
                 "the tray stand-in on the session bus")
        if self.process.poll() is not None:
            raise RuntimeError(f"the tray stand-in ended with status {self.process.returncode}")
        return self

    def stop(self, crash=False):
        """Ends the stand-in: SIGTERM, or with crash SIGKILL, as a panel that
        dies; its names leave the bus either way."""
        if self.process is None:
            return
        if crash and self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
        self.processes.stop(self.process)
        self.process = None
        from tollimar_harness.waits import wait_for
        wait_for(lambda: not has_owner(self.bus, WATCHER_NAME), 10, "the watcher's name to leave the bus")

    def _call(self, method, parameters=None, timeout_ms=10000):
        return self.bus.call_sync(CONTROL_NAME, CONTROL_PATH, CONTROL_NAME, method, parameters, None,
                                  Gio.DBusCallFlags.NONE, timeout_ms, None).unpack()

    def items(self):
        return self._call("Items")[0]

    def events(self):
        return self._call("Events")[0]

    def start_host(self):
        self._call("StartHost")

    def properties(self, item):
        """The item's properties as the host reads them with GetAll."""
        return self._call("GetAll", GLib.Variant("(s)", (item,)))[0]

    def click(self, item, method, count=1, gap_ms=0):
        """Has the host call the item's method count times, gap_ms apart;
        the outcome of each: (answered, seconds, error)."""
        return self._call("Click", GLib.Variant("(ssuu)", (item, method, count, gap_ms)))[0]

    def items_of(self, pid):
        """The registered items whose bus name belongs to process pid."""
        found = []
        for item in self.items():
            try:
                reply = self.bus.call_sync(BUS_NAME, BUS_PATH, BUS_NAME, "GetConnectionUnixProcessID",
                                           GLib.Variant("(s)", (split_item(item)[0],)), None,
                                           Gio.DBusCallFlags.NONE, 5000, None)
            except GLib.Error:
                continue  # gone meanwhile
            if reply.unpack()[0] == pid:
                found.append(item)
        return found


if __name__ == "__main__":
    sys.dont_write_bytecode = True
    serve()
