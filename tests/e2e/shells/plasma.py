"""What the installed KDE Plasma's major version decides for the shell
runners: Plasma 5 (Debian 12) runs on Qt 5 and KDE Frameworks 5, Plasma 6
(Debian 13) on Qt 6 and KDE Frameworks 6, and the names of the daemon that
carries the StatusNotifierWatcher, of the session's version and of the Qt
plugins Plasma needs follow. Found from the files plasma-workspace
installed, not from the release."""

import glob
import re

# plasma-workspace's StatusNotifierWatcher, a module of the kded of its
# Frameworks, in that kded's plugin folder.
WATCHER_MODULE = "/usr/lib/*/qt*/plugins/kf*/kded/statusnotifierwatcher.so"


def installed_major():
    """The major version of the installed Plasma: that of the Frameworks
    whose kded holds its watcher module, or None without one. (Asking
    plasmashell --version needs a Qt platform: Plasma 6's crashes on the
    offscreen one.)"""
    versions = [int(found.group(1)) for path in glob.glob(WATCHER_MODULE)
                if (found := re.search(r"/qt(\d+)/plugins/kf\1/kded/", path))]
    return max(versions, default=None)


class PlasmaRelease:
    """The names bound to one major version of Plasma; major is None when
    no Plasma is installed (the names then are those of the newest)."""

    NEWEST = 6

    def __init__(self, major):
        self.major = major
        version = major or self.NEWEST
        # kded (KDE Frameworks' daemon) loads the StatusNotifierWatcher, a
        # module of plasma-workspace, at its start in a Plasma session.
        self.kded = f"kded{version}"
        # What startplasma-x11 and startplasma-wayland say of the session:
        # kded loads the watcher only in a Plasma session of its own version.
        # And KDE_DEBUG: a Plasma process that crashes just ends, without
        # KCrash's DrKonqi, which would stay on the screen and try to reach
        # bugs.kde.org.
        self.session_env = {"XDG_CURRENT_DESKTOP": "KDE", "KDE_FULL_SESSION": "true",
                            "KDE_SESSION_VERSION": str(version), "KDE_DEBUG": "1"}
        if version >= 6:
            # Plasma 6's startplasma also names the applications menu its
            # plasma-workspace ships (plasma-applications.menu); Plasma 5's
            # leaves that to KDE Frameworks 5.
            self.session_env["XDG_MENU_PREFIX"] = "plasma-"
        # Where plasmashell's Qt finds its plugins.
        self.qt_plugins = f"/usr/lib/*/qt{version}/plugins"
        # Files that stand for the packages plasmashell needs on Wayland:
        # Qt's Wayland platform plugin (libqwayland-generic.so up to Qt 6.10,
        # libqwayland.so from 6.11 on), and KWindowSystem's Wayland plugin
        # (a package of its own in KDE Frameworks 5, part of
        # libkf6windowsystem6 in 6).
        self.wayland_files = {
            f"{self.qt_plugins}/platforms/libqwayland*.so": "qtwayland5" if version == 5 else "qt6-wayland",
            f"{self.qt_plugins}/kf{version}/kwindowsystem/KF{version}WindowSystemKWaylandPlugin.so":
                "kwayland-integration" if version == 5 else "libkf6windowsystem6",
        }

    def __str__(self):
        return f"Plasma {self.major}" if self.major else "no Plasma"


def installed():
    """The Plasma this machine has."""
    return PlasmaRelease(installed_major())
