#include "app/tray/xembed_tray_watch.h"

#include <QCoreApplication>
#include <QGuiApplication>

#include "app/platform/platform.h"

#if TOLLIMAR_XCB
#include "app/platform/xcb_support.h"
#endif


XEmbedTrayWatch::XEmbedTrayWatch(QObject* parent) : QObject(parent) {
#if TOLLIMAR_XCB
  xcb_connection_t* connection = X11Connection();
  if (connection == nullptr) return;
  const int screen = X11ScreenNumber();
  const std::vector<xcb_atom_t> atoms =
      InternAtoms(connection, {"_NET_SYSTEM_TRAY_S" + QByteArray::number(screen), "MANAGER", "_NET_SYSTEM_TRAY_VISUAL"});
  selection_ = atoms[0];
  manager_ = atoms[1];
  visual_ = atoms[2];
  const xcb_window_t root = X11RootWindow(connection, screen);
  if (selection_ == XCB_ATOM_NONE || manager_ == XCB_ATOM_NONE || root == XCB_WINDOW_NONE) return;
  // A tray that starts sends its MANAGER message to the root window.
  HearStructureOf(connection, root);
  watching_ = true;
  QCoreApplication::instance()->installNativeEventFilter(this);
  findOwner();
#endif
}

XEmbedTrayWatch::~XEmbedTrayWatch() {
  if (watching_ && QCoreApplication::instance() != nullptr) {
    QCoreApplication::instance()->removeNativeEventFilter(this);
  }
}

// The owner is asked again once its end is heard of, until two looks agree:
// a tray that ended between the look and the request to hear of its end
// would never send the DestroyNotify that says so.
void XEmbedTrayWatch::findOwner() {
#if TOLLIMAR_XCB
  xcb_connection_t* connection = X11Connection();
  if (connection == nullptr) return;
  auto ownerNow = [&] {
    const XcbReply<xcb_get_selection_owner_reply_t> reply(
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection_), nullptr),
        &std::free);
    return reply ? reply->owner : xcb_window_t{XCB_WINDOW_NONE};
  };
  xcb_window_t owner = ownerNow();
  // A few rounds at most: each is a tray that came and went in between.
  for (int round = 0; round < 8 && owner != XCB_WINDOW_NONE; ++round) {
    HearStructureOf(connection, owner);
    const xcb_window_t again = ownerNow();
    if (again == owner) break;
    owner = again;
  }
  setOwner(owner);
#endif
}

bool XEmbedTrayWatch::trayHasAlpha() const {
#if TOLLIMAR_XCB
  xcb_connection_t* connection = X11Connection();
  if (connection == nullptr || owner_ == 0 || visual_ == XCB_ATOM_NONE) return false;
  const XcbReply<xcb_get_property_reply_t> property(
      xcb_get_property_reply(connection, xcb_get_property(connection, 0, owner_, visual_, XCB_ATOM_VISUALID, 0, 1),
                             nullptr),
      &std::free);
  if (!property || property->format != 32 || xcb_get_property_value_length(property.get()) < 4) return false;
  const auto visual = *static_cast<const xcb_visualid_t*>(xcb_get_property_value(property.get()));
  for (xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection)); screens.rem > 0;
       xcb_screen_next(&screens)) {
    for (xcb_depth_iterator_t depths = xcb_screen_allowed_depths_iterator(screens.data); depths.rem > 0;
         xcb_depth_next(&depths)) {
      for (xcb_visualtype_iterator_t visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem > 0;
           xcb_visualtype_next(&visuals)) {
        if (visuals.data->visual_id == visual) return depths.data->depth == 32;
      }
    }
  }
#endif
  return false;
}

void XEmbedTrayWatch::setOwner(std::uint32_t owner) {
  if (owner == owner_) return;
  const bool was = trayPresent();
  owner_ = owner;
  if (trayPresent() != was) {
    emit trayPresentChanged(trayPresent());
  } else if (trayPresent()) {
    emit trayReplaced();
  }
}

bool XEmbedTrayWatch::nativeEventFilter(const QByteArray& eventType, void* message, qintptr* /*result*/) {
#if TOLLIMAR_XCB
  if (!watching_ || eventType != "xcb_generic_event_t") return false;
  const auto* event = static_cast<const xcb_generic_event_t*>(message);
  switch (event->response_type & 0x7f) {
    case XCB_CLIENT_MESSAGE: {
      const auto* client = static_cast<const xcb_client_message_event_t*>(message);
      // MANAGER: data[1] names the selection a new owner has taken.
      if (client->type == manager_ && client->format == 32 && client->data.data32[1] == selection_) {
        findOwner();
      }
      break;
    }
    case XCB_ENTER_NOTIFY:
    case XCB_LEAVE_NOTIFY: {
      // Only those a tray sends (the top bit: sent with SendEvent); the
      // server's own reach Qt as XInput 2 crossings anyway.
      if (!(event->response_type & 0x80)) break;
      const auto* crossed = static_cast<const xcb_enter_notify_event_t*>(message);
      emit crossing(crossed->event, (event->response_type & 0x7f) == XCB_ENTER_NOTIFY);
      break;
    }
    case XCB_DESTROY_NOTIFY: {
      const auto* destroyed = static_cast<const xcb_destroy_notify_event_t*>(message);
      if (owner_ != 0 && destroyed->window == owner_) findOwner();
      break;
    }
    default:
      break;
  }
#else
  Q_UNUSED(eventType);
  Q_UNUSED(message);
#endif
  return false;  // Qt goes on with every event as usual
}
