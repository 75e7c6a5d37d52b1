#include "app/desktop/window_placement.h"

#include <QEvent>
#include <QGuiApplication>
#include <QMargins>
#include <QScreen>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>

#include "app/platform/platform.h"

// The X11 window manager is asked for its frame where both Qt and the
// build have XCB.
#if TOLLIMAR_XCB
#include <QThread>
#include <cstdint>
#include <vector>

#include "app/platform/xcb_support.h"
#endif

namespace {

// A frame at least as large as common window managers draw (a caption bar
// of 30-odd pixels, thin borders), for placing a window when the window
// manager cannot say beforehand. Too large costs a few pixels of room, too
// small a move once the window is shown.
constexpr QMargins kAssumedFrame(8, 40, 8, 8);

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
// https://specifications.freedesktop.org/wm-spec/latest/
// https://doc.qt.io/qt-6/application-windows.html#window-geometry
std::optional<QMargins> FrameBeforeMapping(const QWidget* window, QScreen* screen) {
  // Only the X11 platform talks to a window manager.
  xcb_connection_t* connection = X11Connection();
  if (connection == nullptr) return std::nullopt;
  // Only a window manager that says it answers is asked; without one, no
  // stand-in is made at all. The first screen's root is asked: X servers
  // with several screens (not monitors) are rare, and a wrong answer only
  // means the frame is learnt once the window is shown.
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
  const XcbReply<xcb_query_tree_reply_t> tree(
      xcb_query_tree_reply(connection, xcb_query_tree(connection, id), nullptr), &std::free);
  if (!tree) return std::nullopt;
  const xcb_window_t root = tree->root;

  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = id;
  message.type = request;
  xcb_send_event(connection, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                 reinterpret_cast<const char*>(&message));
  xcb_flush(connection);

  // The answer is a property change that Qt's event thread receives, so it
  // is read back rather than waited for; a window manager answers within a
  // few milliseconds, and after a fifth of a second the assumed frame serves.
  constexpr std::chrono::milliseconds kPollPause{1};
  constexpr int kPolls = 200;
  for (int poll = 0; poll < kPolls; ++poll) {
    const auto value = Property(connection, id, extents, XCB_ATOM_CARDINAL, 4);
    if (value && value->size() == 4) {
      // left, right, top, bottom
      return QMargins(static_cast<int>((*value)[0]), static_cast<int>((*value)[2]), static_cast<int>((*value)[1]),
                      static_cast<int>((*value)[3]));
    }
    QThread::msleep(static_cast<unsigned long>(kPollPause.count()));
  }
  return std::nullopt;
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

// Waits for the window manager's frame, which Qt learns after the window is
// first mapped, and moves the window once more if that frame would reach
// off the screen at the place chosen before. Only the frame's size is
// taken: while the window manager takes the window in, Qt briefly reports
// it at the corner of its new frame.
class FrameWatch : public QObject {
 public:
  FrameWatch(QWidget* window, QPoint designPlace, QPoint placed)
      : QObject(window), window_(window), designPlace_(designPlace), placed_(placed) {
    window->installEventFilter(this);
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == window_ && (event->type() == QEvent::Move || event->type() == QEvent::Show)) check();
    return false;
  }

 private:
  void check() {
    if (done_ || !window_->isVisible()) return;
    const QSize frame = window_->frameGeometry().size();
    if (frame == window_->size()) return;  // no frame yet, or none at all
    QScreen* screen = ScreenAt(designPlace_);
    if (screen != nullptr && !screen->availableGeometry().contains(QRect(placed_, frame))) {
      window_->move(FitOnScreen(designPlace_, frame, screen->availableGeometry()));
    }
    // Once: later moves are the user's.
    done_ = true;
    deleteLater();
  }

  QWidget* window_;
  QPoint designPlace_;
  QPoint placed_;  // where the frame's corner was put
  bool done_ = false;
};

}  // namespace

QPoint FitOnScreen(QPoint designPlace, QSize frameSize, const QRect& available) {
  return {Fit(designPlace.x(), frameSize.width(), available.left(), available.width()),
          Fit(designPlace.y(), frameSize.height(), available.top(), available.height())};
}

void PlaceOnScreen(QWidget* window, QPoint designPlace) {
  window->move(designPlace);
  // The compositor places Wayland windows; a client's position is ignored.
  // https://wayland.app/protocols/xdg-shell#xdg_toplevel
  if (OnWayland()) return;
  QScreen* screen = ScreenAt(designPlace);
  if (screen == nullptr) return;
  // Moved before it exists, a window's frame goes where it is moved.
  if (const std::optional<QMargins> frame = FrameBeforeMapping(window, screen)) {
    window->move(FitInDevicePixels(designPlace, window->size(), *frame, *screen));
    return;
  }
  const QPoint placed = FitOnScreen(designPlace, window->size().grownBy(kAssumedFrame), screen->availableGeometry());
  window->move(placed);
  new FrameWatch(window, designPlace, placed);
}
