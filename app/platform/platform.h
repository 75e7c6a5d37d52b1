#pragma once
// Which of Qt's platforms the program runs on, where that changes what it
// may do (an X11 window manager can be asked, a Wayland compositor places
// windows itself).
#include <QGuiApplication>
#include <QString>

// 1 where the program may talk to the X server itself (xcb_support.h): the
// build found libxcb (TOLLIMAR_HAVE_XCB) and Qt was built with XCB; else 0.
#if defined(TOLLIMAR_HAVE_XCB) && QT_CONFIG(xcb)
#define TOLLIMAR_XCB 1
#else
#define TOLLIMAR_XCB 0
#endif

inline bool OnX11() { return QGuiApplication::platformName() == QLatin1String("xcb"); }

inline bool OnWayland() { return QGuiApplication::platformName().startsWith(QLatin1String("wayland")); }
