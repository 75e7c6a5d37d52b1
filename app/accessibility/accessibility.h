#pragma once
// What a screen reader learns of the window beyond what Qt's own accessible
// widgets tell it:
//   - a line edit that hides its text (the domain code) never hands its
//     characters out: Qt's line edit puts the real characters in its
//     text-changed events even in password mode, so they are starred here,
//     one "*" for each, before the platform's bridge sees them;
//   - a plain widget that is a window is a frame, as a main window is (Qt
//     makes it a filler, which screen readers do not take for a window:
//     Orca's "speak the title" and "speak the status bar" look for a frame);
//   - a status bar reads as its message, without the size grip in it;
//   - the whole-number spin field is a spin button with a value: its edit
//     part's focus and text events come from the field itself, and each
//     step tells the new value.
// Nothing of the widgets' own behaviour changes.
#include <QString>

class QWidget;

// Installs the above, once; later calls do nothing. Call it after the
// QApplication is made and before any window is shown.
void InstallAccessibility();

// Tells a screen reader text, unasked, on behalf of window, without
// interrupting what it says or moving the focus: an announcement where Qt
// has them (6.8 on), else a notification that shows with text as its name.
void Announce(QWidget* window, const QString& text);
