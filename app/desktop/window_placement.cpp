#include "app/desktop/window_placement.h"

#include <QGuiApplication>
#include <QMargins>
#include <QScreen>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <optional>

#include "app/platform/platform.h"

// The X11 window manager is asked for its frame where both Qt and the
// build have XCB.
#if TOLLIMAR_XCB
#include <poll.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include <QWindow>
#include <chrono>
#include <cstdint>
#include <vector>

#include "app/platform/xcb_support.h"
#endif

namespace {

// At least the frame that common window managers draw (a caption bar of 20
// to 40 pixels, thin borders). A window that fits with it at its design
// place opens there whatever the frame, with nothing to ask; it is also the
// frame assumed where the window manager cannot tell it beforehand.
constexpr QMargins kRoomyFrame(16, 64, 16, 16);

// One coordinate: start where designed, pull back by the overflow past the
// far edge, and then never before the near edge.
int Fit(int designed, int length, int nearEdge, int room) {
  const int farEdge = nearEdge + room;
  return std::max(nearEdge, std::min(designed, farEdge - length));
}

QScreen* ScreenAt(QPoint place) {
  QScreen* screen = QGuiApplication::screenAt(place);
  return screen != nullptr ? screen : QGuiApplication::primaryScreen();
}

#if TOLLIMAR_XCB

// The 32-bit items of a window property, up to count of them.
std::optional<std::vector<std::uint32_t>> Property(xcb_connection_t* connection, xcb_window_t window,
                                                   xcb_atom_t property, xcb_atom_t type, std::uint32_t count) {
  const xcb_get_property_cookie_t cookie = xcb_get_property(connection, 0, window, property, type, 0, count);
  const XcbReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(connection, cookie, nullptr), &std::free);
  if (!reply || reply->type != type || reply->format != 32) return std::nullopt;
  const auto* items = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
  return std::vector<std::uint32_t>(items, items + xcb_get_property_value_length(reply.get()) / 4);
}

// The frame the window manager will draw around window, in device pixels,
// asked before the window is mapped: EWMH's _NET_REQUEST_FRAME_EXTENTS,
// which a window manager answers by setting _NET_FRAME_EXTENTS on the
// still unmapped window. Asked only of one that says it answers, and for a
// stand-in window of the same kind: the window itself must not exist yet,
// or Qt would place its inside, not its frame, where it is moved.
// The answer is a property change, an event; Qt's connection hands its
// events to Qt's own thread, so it is asked on a connection of its own,
// where the event is waited for, for a fifth of a second at most (a window
// manager answers within a few milliseconds).
// https://specifications.freedesktop.org/wm-spec/latest/
// https://doc.qt.io/qt-6/application-windows.html#window-geometry
std::optional<QMargins> FrameBeforeMapping(const QWidget* window, QScreen* screen) {
  // Only the X11 platform talks to a window manager.
  xcb_connection_t* qtConnection = X11Connection();
  if (qtConnection == nullptr) return std::nullopt;
  const std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> own(xcb_connect(nullptr, nullptr),
                                                                         &xcb_disconnect);
  xcb_connection_t* connection = own.get();
  if (xcb_connection_has_error(connection) != 0) return std::nullopt;
  // The first screen's root is asked: X servers with several screens (not
  // monitors) are rare, and a wrong answer only means the assumed frame.
  const xcb_screen_t* first = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
  if (first == nullptr) return std::nullopt;
  const std::vector<xcb_atom_t> atoms =
      InternAtoms(connection, {"_NET_SUPPORTED", "_NET_REQUEST_FRAME_EXTENTS", "_NET_FRAME_EXTENTS"});
  const xcb_atom_t request = atoms[1];
  const xcb_atom_t extents = atoms[2];
  const auto supported = Property(connection, first->root, atoms[0], XCB_ATOM_ATOM, 4096);
  if (!supported || std::find(supported->begin(), supported->end(), request) == supported->end()) {
    return std::nullopt;
  }

  QWindow standIn(screen);
  standIn.setFlags(window->windowFlags());
  standIn.resize(window->size());
  standIn.create();
  const auto id = static_cast<xcb_window_t>(standIn.winId());
  // A round trip on Qt's connection: the stand-in is on the server before
  // this connection names it.
  std::free(xcb_get_input_focus_reply(qtConnection, xcb_get_input_focus(qtConnection), nullptr));
  const std::uint32_t propertyChanges = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_change_window_attributes(connection, id, XCB_CW_EVENT_MASK, &propertyChanges);
  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = id;
  message.type = request;
  xcb_send_event(connection, 0, first->root,
                 XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                 reinterpret_cast<const char*>(&message));
  xcb_flush(connection);

  using std::chrono::steady_clock;
  const steady_clock::time_point deadline = steady_clock::now() + std::chrono::milliseconds{200};
  for (;;) {
    bool answered = false;
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
      const auto* change = reinterpret_cast<const xcb_property_notify_event_t*>(event);
      answered = answered || ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY && change->window == id &&
                              change->atom == extents && change->state == XCB_PROPERTY_NEW_VALUE);
      std::free(event);
    }
    if (answered) {
      const auto value = Property(connection, id, extents, XCB_ATOM_CARDINAL, 4);
      if (!value || value->size() != 4) return std::nullopt;
      // left, right, top, bottom
      return QMargins(static_cast<int>((*value)[0]), static_cast<int>((*value)[2]), static_cast<int>((*value)[1]),
                      static_cast<int>((*value)[3]));
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0 || xcb_connection_has_error(connection) != 0) return std::nullopt;
    pollfd readable{xcb_get_file_descriptor(connection), POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return std::nullopt;
  }
}

#else

std::optional<QMargins> FrameBeforeMapping(const QWidget* /*window*/, QScreen* /*screen*/) { return std::nullopt; }

#endif

// The window manager's frame is in device pixels, the window's place in
// Qt's scaled ones; the place is worked out in device pixels, where the
// frame is exact, relative to the screen's origin, and scaled back down.
QPoint FitInDevicePixels(QPoint designPlace, QSize clientSize, QMargins frame, const QScreen& screen) {
  const qreal ratio = screen.devicePixelRatio();
  const QPoint origin = screen.geometry().topLeft();
  auto down = [ratio](int length) { return static_cast<int>(std::floor(length / ratio)); };
  auto up = [ratio](int length) { return static_cast<int>(std::lround(length * ratio)); };
  const QRect available = screen.availableGeometry().translated(-origin);
  const QRect deviceAvailable(up(available.x()), up(available.y()), up(available.width()), up(available.height()));
  const QPoint devicePlace(up(designPlace.x() - origin.x()), up(designPlace.y() - origin.y()));
  const QSize deviceFrame = QSize(up(clientSize.width()), up(clientSize.height())).grownBy(frame);
  const QPoint fitted = FitOnScreen(devicePlace, deviceFrame, deviceAvailable);
  return origin + QPoint(down(fitted.x()), down(fitted.y()));
}

}  // namespace

QPoint FitOnScreen(QPoint designPlace, QSize frameSize, const QRect& available) {
  return {Fit(designPlace.x(), frameSize.width(), available.left(), available.width()),
          Fit(designPlace.y(), frameSize.height(), available.top(), available.height())};
}

void PlaceOnScreen(QWidget* window, QPoint designPlace) {
  // Moved before it exists, a window's frame goes where it is moved: Qt
  // asks the window manager to put the frame's corner there.
  window->move(designPlace);
  // The compositor places Wayland windows; a client's position is ignored.
  // https://wayland.app/protocols/xdg-shell#xdg_toplevel
  if (OnWayland()) return;
  QScreen* screen = ScreenAt(designPlace);
  if (screen == nullptr) return;
  const QRect available = screen->availableGeometry();
  if (available.contains(QRect(designPlace, window->size().grownBy(kRoomyFrame)))) return;
  // Near an edge the frame decides how far the window moves.
  if (const std::optional<QMargins> frame = FrameBeforeMapping(window, screen)) {
    window->move(FitInDevicePixels(designPlace, window->size(), *frame, *screen));
  } else {
    window->move(FitOnScreen(designPlace, window->size().grownBy(kRoomyFrame), available));
  }
}
