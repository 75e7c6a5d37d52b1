#pragma once
// A Wayland compositor gives a window the focus when it is shown the
// activation token of the user's action: the launcher's, which a later start
// passes on, or the one a tray host provides before it activates the item.
// The token goes to the compositor over the program's own Wayland
// connection (xdg_activation_v1), never through XDG_ACTIVATION_TOKEN, the
// variable Qt's Wayland plugin reads: the environment is not written while
// other threads (a name lookup) may be reading it.
// https://wayland.app/protocols/xdg-activation-v1
#include <QByteArray>
#include <QString>

class QWindow;
struct wl_display;
struct wl_surface;

// Asks the compositor to activate window, which is shown, with token. Does
// nothing off Wayland, without a token, or where the compositor does not
// offer activation (weston before version 12): the window's own
// activateWindow() is all there is then.
void ActivateWithToken(QWindow* window, const QString& token);

// Whether this build speaks xdg_activation_v1 (the build found wayland-client,
// wayland-scanner and wayland-protocols).
bool CanSendActivation();

// The wire part of ActivateWithToken: finds xdg_activation_v1 among
// display's globals, on an event queue of its own so that the events Qt
// waits for are left to Qt, and sends activate(token, surface). Whether the
// request went: false without a token, without the global, or when the
// connection failed.
bool SendActivation(wl_display* display, wl_surface* surface, const QByteArray& token);
