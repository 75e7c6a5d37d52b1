#!/usr/bin/python3
"""The program's tray icon on real panels, clicked with a real pointer:
xfce4-panel's status tray and lxqt-panel's status notifier on Xvfb with
openbox, and waybar's tray on a headless sway (also a waybar that starts
after the program). Each case hides the program into the panel, right
clicks the icon (nothing may happen), double clicks it (the window comes
back), and records the calls the panel made on the item.

With --row, the login row of that name on a host instead (login.py): the
program starts minimised and the host comes late (late), is frozen at first
(slow), or restarts while the program is in its tray (restart); the hosts
are xembed-tray (the harness's XEmbed tray) under openbox, xfce4-panel under
xfwm4, lxqt-panel under openbox, mate-panel under marco, waybar on sway.

    /usr/bin/python3 tests/e2e/panels/run.py <tollimar binary> --panel NAME
        [--row late|slow|restart] [--screens DIR] [--keep-temp]

NAME is one of xfce4-panel, lxqt-panel, waybar, waybar-late, or with --row
one of xembed-tray, xfce4-panel, lxqt-panel, mate-panel, waybar. Exit status: 0
pass, 1 fail, 77 when this machine cannot run the case (a package missing,
or sway's unprivileged user not to be had); a skip's reason is one line
starting with "SKIP:"."""

import glob
import os
import shutil
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(1, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(HERE))), "harness"))  # tollimar_harness
sys.dont_write_bytecode = True  # nothing written into the source tree

RUN_LIMIT_S = 180
WIDTH, HEIGHT = 800, 480

X_TOOLS = {"Xvfb": "xvfb", "openbox": "openbox", "xdotool": "xdotool", "xwininfo": "x11-utils",
           "xprop": "x11-utils", "xdpyinfo": "x11-utils", "xsetroot": "x11-xserver-utils",
           "import": "imagemagick"}
COMMON_TOOLS = {"dbus-run-session": "dbus-bin", "dbus-monitor": "dbus-bin", "dbus-send": "dbus-bin",
                "convert": "imagemagick"}
TOOLS = {
    "xfce4-panel": dict(X_TOOLS, **{"xfce4-panel": "xfce4-panel", "xfconf-query": "xfconf"}),
    "lxqt-panel": dict(X_TOOLS, **{"lxqt-panel": "lxqt-panel"}),
    "waybar": {"sway": "sway", "swaymsg": "sway", "waybar": "waybar", "grim": "grim", "setpriv": "util-linux"},
}
TOOLS["waybar-late"] = TOOLS["waybar"]
# The login rows' hosts (login.py), where they differ from the cases above.
LOGIN_TOOLS = dict(TOOLS, **{
    "xembed-tray": X_TOOLS,
    "xfce4-panel": dict(TOOLS["xfce4-panel"], xfwm4="xfwm4"),
    "mate-panel": dict(X_TOOLS, **{"mate-panel": "mate-panel", "marco": "marco", "dconf": "dconf-cli",
                                   "dbus-update-activation-environment": "dbus-bin"}),
})
# Files a host needs that no tool on the PATH stands for: marco ends at its
# start without the MATE mouse settings' schema.
LOGIN_FILES = {"mate-panel": {"/usr/share/glib-2.0/schemas/org.mate.peripherals-mouse.gschema.xml":
                              "mate-settings-daemon-common"}}


def missing_packages(panel, row=None):
    tools = dict(COMMON_TOOLS, **(LOGIN_TOOLS if row else TOOLS)[panel])
    missing = {package for tool, package in tools.items() if shutil.which(tool) is None}
    if row:
        missing |= {package for path, package in LOGIN_FILES.get(panel, {}).items() if not os.path.exists(path)}
    from tollimar_harness.desktop import qt_wayland_plugin_present
    if panel.startswith("waybar") and not qt_wayland_plugin_present():
        missing.add("qt6-wayland")
    return sorted(missing)


def outer(args):
    from common import run_outside
    # A login row's screenshots are named <host>-<row>-<n>-<step>.png.
    what, name = (args.panel, args.row) if args.row else ("panels", args.panel)
    return run_outside(__file__, args, what, name, missing_packages(args.panel, args.row),
                       as_user=args.panel.startswith("waybar"), limit=RUN_LIMIT_S)


def x_panel_strip(desktop, pid):
    """The panel's window on the screen: the widest viewable one of pid."""
    from tollimar_harness.waits import wait_for
    out = wait_for(lambda: desktop.x(["xdotool", "search", "--onlyvisible", "--pid", str(pid)], check=False),
                   20, "the panel's window")
    boxes = [desktop.geometry(int(wid)) for wid in out.split()]
    return max(boxes, key=lambda box: box[2])


def xfce4_panel(ctx):
    """xfce4-panel with its status tray plugin, set up with xfconf-query."""
    from common import configure_xfce4_panel
    from tollimar_harness.desktop import Desktop
    desktop = Desktop(ctx.processes, ctx.shots, WIDTH, HEIGHT, name="xfce")
    desktop.start(ctx.env, tray=False)
    configure_xfce4_panel(desktop.env)
    return run_x_case(ctx, desktop, "xfce4-panel", ["xfce4-panel", "--disable-wm-check"])


LXQT_PANEL_CONF = """[General]
__userfile__=true
panels=panel1

[panel1]
alignment=-1
desktop=0
hidable=false
iconSize=22
lineCount=1
panelSize=30
plugins=statusnotifier
position=Top
width=100
width-percent=true

[statusnotifier]
type=statusnotifier
"""


def lxqt_panel(ctx):
    """lxqt-panel with its status notifier plugin, from its own panel.conf.

    The plugin brings its own watcher when the bus has none."""
    from tollimar_harness.desktop import Desktop
    desktop = Desktop(ctx.processes, ctx.shots, WIDTH, HEIGHT, name="lxqt")
    desktop.start(ctx.env, tray=False)
    os.makedirs(os.path.join(ctx.env["XDG_CONFIG_HOME"], "lxqt"), exist_ok=True)
    with open(os.path.join(ctx.env["XDG_CONFIG_HOME"], "lxqt", "panel.conf"), "w") as conf:
        conf.write(LXQT_PANEL_CONF)
    return run_x_case(ctx, desktop, "lxqt-panel", ["lxqt-panel"])


def run_x_case(ctx, desktop, name, panel_argv):
    from common import BusRecord, Case, Program, XScreen, host_registered
    from tollimar_harness.waits import wait_for
    env = desktop.env
    record = BusRecord(ctx.processes, env, ctx.logs)
    panel = ctx.processes.start(name, panel_argv, env=env)
    wait_for(lambda: host_registered(env), 30, f"{name} to register a StatusNotifierItem host")
    strip = x_panel_strip(desktop, panel.pid)
    case = Case(name, XScreen(desktop), record, ctx.shots, strip)
    ctx.case = case
    case.findings.note(f"panel at {strip}")
    # xfce4-panel answers a right click on an item without a menu with its
    # plugin menu (Properties, Move, Remove).
    case.panel_menu_on_right_click = name == "xfce4-panel"
    program = Program(ctx.binary, ctx.processes, ctx.work, dict(env, QT_QPA_PLATFORM="xcb"))
    return hide_and_click(case, program)


def hide_and_click(case, program):
    from tollimar_harness.waits import wait_for
    case.wait_shown(program)
    case.shot("window")
    case.findings.check(case.strip_icon() is None, "an orange icon was on the panel before Hide")
    case.press_hide(program)
    wait_for(lambda: case.screen.main_window(program.pid) is None, 10, "the window to go after Hide")
    case.wait_item(program)
    case.clicks_on_icon(program)
    case.findings.check(program.running(), "the program ended")


SWAY_CONFIG = f"""xwayland disable
output * resolution {WIDTH}x{HEIGHT} position 0 0
default_border normal
focus_follows_mouse no
"""
WAYBAR_HEIGHT = 30
WAYBAR_CONFIG = ('{"layer": "top", "position": "top", "height": %d, "modules-left": [], '
                 '"modules-center": [], "modules-right": ["tray"], "tray": {"icon-size": 22, "spacing": 6}}'
                 % WAYBAR_HEIGHT)
# The late waybar comes this long after the program.
WAYBAR_DELAY_S = 5


def start_sway(ctx):
    """sway on its headless backend, and a virtual pointer on it."""
    from common import SwayScreen
    from tollimar_harness.waits import wait_for
    from virtual_pointer import VirtualPointer
    runtime = ctx.env["XDG_RUNTIME_DIR"]
    config = os.path.join(ctx.root, "sway.config")
    with open(config, "w") as file:
        file.write(SWAY_CONFIG)
    sway_env = dict(ctx.env, WLR_BACKENDS="headless", WLR_LIBINPUT_NO_DEVICES="1", WLR_RENDERER="pixman")
    sway = ctx.processes.start("sway", ["sway", "-c", config], env=sway_env)

    def sockets():
        if sway.poll() is not None:
            raise RuntimeError(f"sway ended with status {sway.returncode}")
        wayland = [p for p in glob.glob(os.path.join(runtime, "wayland-*")) if not p.endswith(".lock")]
        ipc = glob.glob(os.path.join(runtime, "sway-ipc.*.sock"))
        return (wayland[0], ipc[0]) if wayland and ipc else None
    wayland, ipc = wait_for(sockets, 20, "sway's sockets")
    env = dict(ctx.env, WAYLAND_DISPLAY=os.path.basename(wayland), SWAYSOCK=ipc)
    pointer = VirtualPointer(wayland, WIDTH, HEIGHT)
    ctx.cleanups.append(pointer.close)
    return env, SwayScreen(env, pointer, WIDTH, HEIGHT)


def start_waybar(ctx, env):
    from common import host_registered
    from tollimar_harness.waits import wait_for
    config = os.path.join(ctx.root, "waybar.json")
    with open(config, "w") as file:
        file.write(WAYBAR_CONFIG)
    ctx.processes.start("waybar", ["waybar", "-c", config], env=env)
    wait_for(lambda: host_registered(env), 30, "waybar to register a StatusNotifierItem host")


def waybar(ctx):
    """waybar's tray module on sway, the program on Wayland."""
    from common import BusRecord, Case, Program
    env, screen = start_sway(ctx)
    record = BusRecord(ctx.processes, env, ctx.logs)
    start_waybar(ctx, env)
    case = Case("waybar", screen, record, ctx.shots, (0, 0, WIDTH, WAYBAR_HEIGHT))
    ctx.case = case
    program = Program(ctx.binary, ctx.processes, ctx.work, dict(env, QT_QPA_PLATFORM="wayland"))
    return hide_and_click(case, program)


def waybar_late(ctx):
    """The program starts minimised, waybar comes 5 s later and takes it in.

    Without a tray the window starts minimised; the program moves into the
    tray when waybar comes."""
    from common import BusRecord, Case, Program, SETTINGS
    from tollimar_harness.waits import Timeout, wait_for
    env, screen = start_sway(ctx)
    record = BusRecord(ctx.processes, env, ctx.logs)
    case = Case("waybar-late", screen, record, ctx.shots, (0, 0, WIDTH, WAYBAR_HEIGHT))
    ctx.case = case
    program = Program(ctx.binary, ctx.processes, ctx.work, dict(env, QT_QPA_PLATFORM="wayland"),
                      settings=SETTINGS.replace(b"option=000", b"option=100"))
    started = time.monotonic()
    # Wayland has no minimised windows a client could see: sway shows it.
    case.wait_shown(program)
    case.shot("started-minimised-no-tray")
    time.sleep(max(started + WAYBAR_DELAY_S - time.monotonic(), 0))
    case.findings.check(case.screen.main_window(program.pid) is not None,
                        "without a tray the window went away before waybar came")
    start_waybar(ctx, env)
    try:
        wait_for(lambda: case.screen.main_window(program.pid) is None, 10,
                 "the window to go into the tray when waybar came")
    except Timeout:
        case.shot("waybar-came")
        owner, _ = record.item_owner(program.pid)
        case.findings.check(False, "the window did not go into waybar's tray within 10 s of waybar's start "
                            f"({'no item registered' if owner is None else 'the item registered'})")
        # What a user does then: Hide, and on to the clicks.
        case.press_hide(program)
        wait_for(lambda: case.screen.main_window(program.pid) is None, 10, "the window to go after Hide")
    case.wait_item(program)
    case.clicks_on_icon(program)
    case.findings.check(program.running(), "the program ended")


CASES = {"xfce4-panel": xfce4_panel, "lxqt-panel": lxqt_panel, "waybar": waybar, "waybar-late": waybar_late}


def inner(args):
    from common import run_inside
    if args.row:
        from login import run_row
        return run_inside(args.binary, f"{args.panel}.{args.row}", run_row(args.panel, args.row))
    return run_inside(args.binary, args.panel, CASES[args.panel])


def main():
    from common import IN_SESSION, parse_case_args
    from login import HOSTS, ROWS
    args = parse_case_args(__doc__, "panel", LOGIN_TOOLS, rows=ROWS)
    if args.row is None and args.panel not in CASES:
        print(f"--panel {args.panel} is a login host only: give --row ({', '.join(ROWS)})", file=sys.stderr)
        return 2
    if args.row and args.panel not in HOSTS:
        print(f"--panel {args.panel} has no login rows", file=sys.stderr)
        return 2
    if os.environ.get(IN_SESSION):
        return inner(args)
    return outer(args)


if __name__ == "__main__":
    sys.exit(main())
