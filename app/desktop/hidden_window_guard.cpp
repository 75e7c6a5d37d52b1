/*
 * Watches the raw XCB events of the whole application for a MapNotify of the guarded window while
 * Qt counts it as hidden, and answers with an unmap and a synthetic UnmapNotify to the root
 * window. The filter is installed only when there is an X connection, and it swallows no event, so
 * Qt still handles each one.
 */
#include "app/desktop/hidden_window_guard.h"

#include <QCoreApplication>
#include <QWidget>

#include "app/platform/platform.h"

#if TOLLIMAR_XCB
#include <array>

#include "app/platform/xcb_support.h"
#endif

HiddenWindowGuard::HiddenWindowGuard(QWidget* window) : QObject(window), window_(window) {
#if TOLLIMAR_XCB
  if (X11Connection() == nullptr) return;
  watching_ = true;
  QCoreApplication::instance()->installNativeEventFilter(this);
#endif
}

HiddenWindowGuard::~HiddenWindowGuard() {
  // As a child of the window, the guard may outlive the application object.
  if (watching_ && QCoreApplication::instance() != nullptr) {
    QCoreApplication::instance()->removeNativeEventFilter(this);
  }
}

bool HiddenWindowGuard::nativeEventFilter(const QByteArray& eventType, void* message, qintptr* /*result*/) {
#if TOLLIMAR_XCB
  if (!watching_ || eventType != "xcb_generic_event_t") return false;
  const auto* event = static_cast<const xcb_generic_event_t*>(message);
  // The top bit marks events sent by a client: 0x93 & 0x7f is 0x13, still a MapNotify.
  if ((event->response_type & 0x7f) != XCB_MAP_NOTIFY) return false;
  const auto* map = static_cast<const xcb_map_notify_event_t*>(message);
  // The created test must precede winId(), which would otherwise create a native window.
  if (window_->isVisible() || !window_->testAttribute(Qt::WA_WState_Created) ||
      map->window != static_cast<xcb_window_t>(window_->winId())) {
    return false;
  }
  xcb_connection_t* connection = X11Connection();
  const xcb_window_t root = X11RootWindow(connection, X11ScreenNumber());
  xcb_unmap_window(connection, map->window);
  // A sent event is always 32 bytes, longer than this one's struct.
  union {
    xcb_unmap_notify_event_t unmap;
    std::array<char, 32> bytes;
  } notice{};
  notice.unmap.response_type = XCB_UNMAP_NOTIFY;
  notice.unmap.event = root;
  notice.unmap.window = map->window;
  xcb_send_event(connection, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                 notice.bytes.data());
  // XCB buffers requests, so without the flush the unmap could wait.
  xcb_flush(connection);
#else
  Q_UNUSED(eventType);
  Q_UNUSED(message);
#endif
  return false;
}
