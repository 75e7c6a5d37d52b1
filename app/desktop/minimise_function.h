#pragma once
// The window has no caption-bar buttons, and Qt tells an X11 window manager
// so in the window's Motif hints, which then also leave out the minimise
// function. Some window managers (mutter, and so GNOME Shell and
// budgie-wm) refuse to minimise such a window at all, even when the
// program asks, and map it shown when it starts iconic. While the window
// must stay minimised for want of a tray, it is given that function; once a
// tray holds it, or it is shown again, the hints are back as Qt made them.
//
// Only X11 has these hints; elsewhere this does nothing.
// https://specifications.freedesktop.org/wm-spec/latest/ar01s05.html (_NET_WM_ALLOWED_ACTIONS)
class QWidget;

// Creates the window's native window when it has none yet, so that the
// hints are in place before it is first mapped.
void SetMinimiseAllowed(QWidget* window, bool allowed);
