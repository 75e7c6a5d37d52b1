"""What the driver asks of the accessibility tree over AT-SPI: the program's
application object, its controls by accessible name and role, their actions,
texts and states."""


import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402
import pyatspi  # noqa: E402

from tollimar_harness.waits import wait_for  # noqa: E402

# A program that is busy (in its exchange, say) answers late; no call may
# hang the driver for long.
Atspi.set_timeout(5000, 15000)


def application(pid, timeout=20):
    """The program's application object in the desktop's list, by process id."""
    def look():
        desktop = pyatspi.Registry.getDesktop(0)
        for index in range(desktop.childCount):
            app = desktop.getChildAtIndex(index)
            try:
                if app is not None and app.get_process_id() == pid:
                    # Read everything fresh: nothing the driver sees may be stale.
                    app.set_cache_mask(Atspi.Cache.NONE)
                    return app
            except Exception:
                continue
        return None
    return wait_for(look, timeout, f"process {pid} on the accessibility bus", interval=0.1)


# Role names that at-spi2-core has changed: 2.56 (Debian 13) names a push
# button's role "button", 2.46 (Debian 12) "push button". The driver uses
# the newer names whichever library answers.
RENAMED_ROLES = {"push button": "button"}


def role(acc):
    name = acc.getRoleName()
    return RENAMED_ROLES.get(name, name)


def states(acc):
    """The accessible's states by their short names ("showing", "checked", ...)."""
    return {Atspi.StateType(s).value_nick for s in acc.getState().getStates()}


def children(acc):
    try:
        return [acc.getChildAtIndex(i) for i in range(acc.childCount)]
    except Exception:
        return []


def walk(acc):
    yield acc
    for child in children(acc):
        if child is not None:
            yield from walk(child)


def find_all(root, name=None, role_name=None):
    found = []
    for acc in walk(root):
        try:
            if (name is None or acc.name == name) and (role_name is None or role(acc) == role_name):
                found.append(acc)
        except Exception:
            continue
    return found


def find(root, name=None, role_name=None):
    """The one accessible with this name and role below root; fails when
    there is none or more than one."""
    found = find_all(root, name, role_name)
    if len(found) != 1:
        raise AssertionError(f"expected one {role_name or 'accessible'} named {name!r}, "
                             f"found {len(found)}")
    return found[0]


def wait_find(root, name=None, role_name=None, timeout=10):
    return wait_for(lambda: find_all(root, name, role_name), timeout,
                    f"a {role_name or 'accessible'} named {name!r}")[0]


def action_names(acc):
    action = acc.queryAction()
    return [action.getName(i) for i in range(action.nActions)]


def do(acc, *names):
    """Runs the first of the named actions the accessible offers."""
    action = acc.queryAction()
    offered = [action.getName(i) for i in range(action.nActions)]
    for wanted in names:
        if wanted in offered:
            action.doAction(offered.index(wanted))
            return
    raise AssertionError(f"{role(acc)} {acc.name!r} offers {offered}, none of {list(names)}")


def press(acc):
    do(acc, "Press", "press", "click")


def toggle(acc):
    do(acc, "Toggle", "toggle", "Press", "click")


def focus(acc):
    if not acc.queryComponent().grabFocus():
        raise AssertionError(f"{role(acc)} {acc.name!r} did not take the focus")
    wait_for(lambda: "focused" in states(acc), 5, f"the focus on {acc.name!r}")


def text(acc):
    t = acc.queryText()
    return t.getText(0, t.characterCount)


def character_count(acc):
    return acc.queryText().characterCount


def extents(acc, window_relative=False):
    coords = pyatspi.WINDOW_COORDS if window_relative else pyatspi.DESKTOP_COORDS
    box = acc.queryComponent().getExtents(coords)
    return (box.x, box.y, box.width, box.height)


def describe(acc):
    """One accessible in a few words, for a failure's message: its role,
    name and number of children."""
    try:
        return f"{role(acc)} {acc.name!r} ({acc.childCount} children)"
    except Exception as error:
        return f"an accessible that cannot be read ({type(error).__name__})"


def top_levels(app):
    return [c for c in children(app) if c is not None]


def showing_top_levels(app, role_names):
    """The top levels with one of these roles that are showing. A window
    that goes away while it is looked at (a tool tip closing) is left out."""
    found = []
    for top in top_levels(app):
        try:
            if role(top) in role_names and "showing" in states(top):
                found.append(top)
        except GLib.Error:
            continue
    return found
