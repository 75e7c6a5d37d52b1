#pragma once
// Asking the X server directly, over Qt's own connection: for what Qt has no
// interface for (a window manager's frame before mapping, the tray's
// selection owner). Include only where TOLLIMAR_XCB (platform.h) is 1.
#include <QByteArray>
#include <QGuiApplication>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <vector>
#include <xcb/xcb.h>

#include "app/platform/platform.h"

// A reply of the X server, freed with it.
template <typename Reply>
using XcbReply = std::unique_ptr<Reply, decltype(&std::free)>;

// Qt's connection to the X server; null unless the program runs on X11 (the
// offscreen platform, say, may offer the interface without a connection).
inline xcb_connection_t* X11Connection() {
  if (qGuiApp == nullptr || !OnX11()) return nullptr;
  const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  return x11 != nullptr ? x11->connection() : nullptr;
}

// The atoms of names, asked all at once: one round trip to the server.
inline std::vector<xcb_atom_t> InternAtoms(xcb_connection_t* connection, std::initializer_list<QByteArray> names) {
  std::vector<xcb_intern_atom_cookie_t> cookies;
  for (const QByteArray& name : names) {
    cookies.push_back(xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.constData()));
  }
  std::vector<xcb_atom_t> atoms;
  for (const xcb_intern_atom_cookie_t& cookie : cookies) {
    const XcbReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(connection, cookie, nullptr), &std::free);
    atoms.push_back(reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE});
  }
  return atoms;
}

// Adds StructureNotify to what this program hears of a window, keeping the
// events Qt already asked for on it (the root window, above all).
inline void HearStructureOf(xcb_connection_t* connection, xcb_window_t window) {
  const XcbReply<xcb_get_window_attributes_reply_t> attributes(
      xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, window), nullptr), &std::free);
  if (!attributes) return;
  const std::uint32_t mask = attributes->your_event_mask | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  if (mask != attributes->your_event_mask) {
    xcb_change_window_attributes(connection, window, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(connection);
  }
}

// The screen is the number after the display's ".", as in ":0.1".
inline int X11ScreenNumber() {
  const QByteArray display = qgetenv("DISPLAY");
  const qsizetype dot = display.lastIndexOf('.');
  return dot > display.lastIndexOf(':') ? display.mid(dot + 1).toInt() : 0;
}

inline xcb_window_t X11RootWindow(xcb_connection_t* connection, int screenNumber) {
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
  for (int i = 0; screens.rem > 0 && i < screenNumber; ++i) xcb_screen_next(&screens);
  return screens.rem > 0 ? screens.data->root : xcb_window_t{XCB_WINDOW_NONE};
}
