#pragma once
// Which of Qt's platforms the program runs on, where that changes what it
// may do (an X11 window manager can be asked, a Wayland compositor places
// windows itself).
#include <QGuiApplication>
#include <QString>

inline bool OnX11() { return QGuiApplication::platformName() == QLatin1String("xcb"); }

inline bool OnWayland() { return QGuiApplication::platformName().startsWith(QLatin1String("wayland")); }
