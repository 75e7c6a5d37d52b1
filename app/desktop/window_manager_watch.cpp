/*
 * Keeps track of the X11 window manager in two ways: running() asks the server afresh at each
 * call, while the native event filter turns a manager's announcement into started(). The
 * constructor prepares both and sets watching_ last, so a setup that stops early leaves running()
 * true and the filter idle.
 */
#include "app/desktop/window_manager_watch.h"

#include <QCoreApplication>

#include "app/platform/platform.h"

#if TOLLIMAR_XCB
#include "app/platform/xcb_support.h"
#endif

WindowManagerWatch::WindowManagerWatch(QObject* parent) : QObject(parent) {
#if TOLLIMAR_XCB
  xcb_connection_t* connection = X11Connection();
  if (connection == nullptr) return;
  const std::vector<xcb_atom_t> atoms =
      InternAtoms(connection, {"WM_S" + QByteArray::number(X11ScreenNumber()), "MANAGER"});
  selection_ = atoms[0];
  manager_ = atoms[1];
  const xcb_window_t root = X11RootWindow(connection, X11ScreenNumber());
  if (selection_ == XCB_ATOM_NONE || manager_ == XCB_ATOM_NONE || root == XCB_WINDOW_NONE) return;
  // The MANAGER message goes to the root window with StructureNotify.
  HearStructureOf(connection, root);
  watching_ = true;
  QCoreApplication::instance()->installNativeEventFilter(this);
#endif
}

WindowManagerWatch::~WindowManagerWatch() {
  // The application object may already be gone when this is destroyed.
  if (watching_ && QCoreApplication::instance() != nullptr) {
    QCoreApplication::instance()->removeNativeEventFilter(this);
  }
}

bool WindowManagerWatch::running() const {
#if TOLLIMAR_XCB
  xcb_connection_t* connection = X11Connection();
  if (!watching_ || connection == nullptr) return true;
  const XcbReply<xcb_get_selection_owner_reply_t> reply(
      xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection_), nullptr), &std::free);
  // A failed request counts as running; only a reply naming no owner gives false.
  return !reply || reply->owner != XCB_WINDOW_NONE;
#else
  return true;
#endif
}

bool WindowManagerWatch::nativeEventFilter(const QByteArray& eventType, void* message, qintptr* /*result*/) {
#if TOLLIMAR_XCB
  if (!watching_ || eventType != "xcb_generic_event_t") return false;
  const auto* event = static_cast<const xcb_generic_event_t*>(message);
  // The top bit marks events sent by another client, as this one is: 161 & 0x7f is 33,
  // XCB_CLIENT_MESSAGE.
  if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
    const auto* client = static_cast<const xcb_client_message_event_t*>(message);
    // Managers of other selections announce themselves with MANAGER too, so the second item must
    // name ours.
    if (client->type == manager_ && client->format == 32 && client->data.data32[1] == selection_) emit started();
  }
#else
  Q_UNUSED(eventType);
  Q_UNUSED(message);
#endif
  // False lets Qt handle the event as well.
  return false;
}
