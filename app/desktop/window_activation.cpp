#include "app/desktop/window_activation.h"

#include <QGuiApplication>
#include <QWindow>

#include "app/platform/platform.h"

#ifdef TOLLIMAR_HAVE_WAYLAND
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
#include <QtGui/qguiapplication_platform.h>
#include <qpa/qplatformwindow_p.h>
#else
#include <qpa/qplatformnativeinterface.h>
#endif
#include <wayland-client.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "xdg-activation-v1-client-protocol.h"

namespace {

// The name under which the compositor offers xdg_activation_v1; 0 for none.
struct Found {
  std::uint32_t name = 0;
};

void OnGlobal(void* data, wl_registry* /*registry*/, std::uint32_t name, const char* interface,
              std::uint32_t /*version*/) {
  if (std::strcmp(interface, xdg_activation_v1_interface.name) == 0) static_cast<Found*>(data)->name = name;
}

void OnGlobalRemoved(void* /*data*/, wl_registry* /*registry*/, std::uint32_t /*name*/) {}

constexpr wl_registry_listener kRegistryListener{OnGlobal, OnGlobalRemoved};

}  // namespace

bool CanSendActivation() { return true; }

bool SendActivation(wl_display* display, wl_surface* surface, const QByteArray& token) {
  // A token is a string on the wire: it ends at its first zero byte.
  if (display == nullptr || surface == nullptr || token.isEmpty() || token.contains('\0')) return false;
  // The registry is asked on a queue of our own, as Qt does for its own
  // one-off questions, so that its answer is waited for here and Qt's
  // queue is not dispatched behind Qt's back.
  wl_event_queue* queue = wl_display_create_queue(display);
  if (queue == nullptr) return false;
  auto* wrapped = static_cast<wl_display*>(wl_proxy_create_wrapper(display));
  if (wrapped == nullptr) {
    wl_event_queue_destroy(queue);
    return false;
  }
  wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapped), queue);
  wl_registry* registry = wl_display_get_registry(wrapped);
  Found found;
  bool sent = false;
  if (registry != nullptr && wl_registry_add_listener(registry, &kRegistryListener, &found) == 0 &&
      wl_display_roundtrip_queue(display, queue) >= 0 && found.name != 0) {
    auto* activation =
        static_cast<xdg_activation_v1*>(wl_registry_bind(registry, found.name, &xdg_activation_v1_interface, 1));
    if (activation != nullptr) {
      xdg_activation_v1_activate(activation, token.constData(), surface);
      // Destroying the global's object leaves the request sent on it.
      xdg_activation_v1_destroy(activation);
      // Sent now rather than when Qt next writes; a full socket buffer
      // (EAGAIN) is written by Qt's next flush.
      sent = wl_display_flush(display) >= 0 || errno == EAGAIN;
    }
  }
  if (registry != nullptr) wl_registry_destroy(registry);
  wl_proxy_wrapper_destroy(wrapped);
  wl_event_queue_destroy(queue);
  return sent;
}

void ActivateWithToken(QWindow* window, const QString& token) {
  if (window == nullptr || token.isEmpty() || !OnWayland()) return;
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
  // The connection is public from Qt 6.5 on (QNativeInterface's Wayland
  // application); a window's surface is still had only from the private
  // native interface of Qt's Wayland windows (Qt 6.8 too).
  const auto* application = qGuiApp->nativeInterface<QNativeInterface::QWaylandApplication>();
  const auto* waylandWindow = window->nativeInterface<QNativeInterface::Private::QWaylandWindow>();
  if (application == nullptr || waylandWindow == nullptr) return;
  SendActivation(application->display(), waylandWindow->surface(), token.toUtf8());
#else
  // Qt 6.4 names its Wayland connection and a window's surface only
  // through its platform's native interface, by these resource names.
  QPlatformNativeInterface* native = QGuiApplication::platformNativeInterface();
  if (native == nullptr) return;
  auto* display = static_cast<wl_display*>(native->nativeResourceForIntegration("wl_display"));
  auto* surface = static_cast<wl_surface*>(native->nativeResourceForWindow("surface", window));
  SendActivation(display, surface, token.toUtf8());
#endif
}

#else  // built without the Wayland protocol code

bool CanSendActivation() { return false; }

bool SendActivation(wl_display* /*display*/, wl_surface* /*surface*/, const QByteArray& /*token*/) { return false; }

void ActivateWithToken(QWindow* /*window*/, const QString& /*token*/) {}

#endif
