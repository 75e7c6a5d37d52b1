// The activation token goes to the compositor as xdg_activation_v1's
// activate request, never through the environment: against a stand-in
// compositor (libwayland's server side on a thread of its own, over a socket
// pair) that offers a wl_compositor for a surface and, where a row asks,
// xdg_activation_v1, and records what it is asked.
#include <QTest>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <wayland-client.h>
#include <wayland-server.h>

#include "app/desktop/window_activation.h"
#include "xdg-activation-v1-server-protocol.h"

namespace {

// Every write to the environment in this process, Qt's qputenv and
// qunsetenv included (they call these).
std::atomic<int> environmentWrites{0};

template <typename Function>
Function Next(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int setenv(const char* name, const char* value, int overwrite) noexcept {
  ++environmentWrites;
  static const auto next = Next<int (*)(const char*, const char*, int)>("setenv");
  return next(name, value, overwrite);
}

extern "C" int unsetenv(const char* name) noexcept {
  ++environmentWrites;
  static const auto next = Next<int (*)(const char*)>("unsetenv");
  return next(name);
}

extern "C" int putenv(char* assignment) noexcept {
  ++environmentWrites;
  static const auto next = Next<int (*)(char*)>("putenv");
  return next(assignment);
}

namespace {

// What the stand-in compositor was asked: an activate request's token, and
// whether it named the surface the client made.
struct Activation {
  std::string token;
  bool onTheSurface;
};

class StandInCompositor {
 public:
  explicit StandInCompositor(bool offerActivation)
      : display_(wl_display_create()), stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    wl_global_create(display_, &wl_compositor_interface, 4, this, BindCompositor);
    if (offerActivation) wl_global_create(display_, &xdg_activation_v1_interface, 1, this, BindActivation);
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
    wl_client_create(display_, ends[0]);
    clientEnd_ = ends[1];
    stopSource_ = wl_event_loop_add_fd(wl_display_get_event_loop(display_), stop_, WL_EVENT_READABLE, Stop, display_);
    thread_ = std::thread([this] { wl_display_run(display_); });
  }
  ~StandInCompositor() {
    const std::uint64_t one = 1;
    if (thread_.joinable() && ::write(stop_, &one, sizeof one) == sizeof one) thread_.join();
    if (stopSource_ != nullptr) wl_event_source_remove(stopSource_);
    wl_display_destroy_clients(display_);
    wl_display_destroy(display_);
    ::close(stop_);
  }
  StandInCompositor(const StandInCompositor&) = delete;
  StandInCompositor& operator=(const StandInCompositor&) = delete;

  // The client's end of the connection (taken over by the client).
  int clientEnd() const { return clientEnd_; }

  std::vector<Activation> activations() {
    const std::lock_guard<std::mutex> hold(mutex_);
    return activations_;
  }

 private:
  static int Stop(int /*fd*/, std::uint32_t /*mask*/, void* display) {
    wl_display_terminate(static_cast<wl_display*>(display));
    return 0;
  }

  static StandInCompositor* Of(wl_resource* resource) {
    return static_cast<StandInCompositor*>(wl_resource_get_user_data(resource));
  }

  static void BindCompositor(wl_client* client, void* data, std::uint32_t version, std::uint32_t id) {
    // Newer libwayland adds requests to the interface: only create_surface is set.
    static const struct wl_compositor_interface implementation = [] {
      struct wl_compositor_interface requests {};
      requests.create_surface = CreateSurface;
      return requests;
    }();
    wl_resource* resource = wl_resource_create(client, &wl_compositor_interface, static_cast<int>(version), id);
    wl_resource_set_implementation(resource, &implementation, data, nullptr);
  }

  static void CreateSurface(wl_client* client, wl_resource* compositor, std::uint32_t id) {
    // Only destroy is ever asked of it.
    static const struct wl_surface_interface implementation = [] {
      struct wl_surface_interface requests {};
      requests.destroy = DestroyResource;
      return requests;
    }();
    wl_resource* surface = wl_resource_create(client, &wl_surface_interface, wl_resource_get_version(compositor), id);
    wl_resource_set_implementation(surface, &implementation, Of(compositor), nullptr);
    const std::lock_guard<std::mutex> hold(Of(compositor)->mutex_);
    Of(compositor)->surface_ = surface;
  }

  static void BindActivation(wl_client* client, void* data, std::uint32_t version, std::uint32_t id) {
    static const struct xdg_activation_v1_interface implementation = {DestroyResource, nullptr, Activate};
    wl_resource* resource = wl_resource_create(client, &xdg_activation_v1_interface, static_cast<int>(version), id);
    wl_resource_set_implementation(resource, &implementation, data, nullptr);
  }

  static void Activate(wl_client* /*client*/, wl_resource* activation, const char* token, wl_resource* surface) {
    StandInCompositor* self = Of(activation);
    const std::lock_guard<std::mutex> hold(self->mutex_);
    self->activations_.push_back({token, surface != nullptr && surface == self->surface_});
  }

  static void DestroyResource(wl_client* /*client*/, wl_resource* resource) { wl_resource_destroy(resource); }

  wl_display* display_;
  int stop_;
  int clientEnd_ = -1;
  wl_event_source* stopSource_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  wl_resource* surface_ = nullptr;
  std::vector<Activation> activations_;
};

// The client: a connection, the compositor's wl_compositor and a surface.
class Client {
 public:
  explicit Client(int fd) : display_(wl_display_connect_to_fd(fd)) {
    if (display_ == nullptr) return;
    registry_ = wl_display_get_registry(display_);
    static const wl_registry_listener listener = {OnGlobal, OnGlobalRemoved};
    wl_registry_add_listener(registry_, &listener, this);
    wl_display_roundtrip(display_);
    if (compositor_ != nullptr) surface_ = wl_compositor_create_surface(compositor_);
  }
  ~Client() {
    if (surface_ != nullptr) wl_surface_destroy(surface_);
    if (compositor_ != nullptr) wl_compositor_destroy(compositor_);
    if (registry_ != nullptr) wl_registry_destroy(registry_);
    if (display_ != nullptr) wl_display_disconnect(display_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  wl_display* display() const { return display_; }
  wl_surface* surface() const { return surface_; }

 private:
  static void OnGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                       std::uint32_t /*version*/) {
    if (std::string(interface) != wl_compositor_interface.name) return;
    static_cast<Client*>(data)->compositor_ =
        static_cast<wl_compositor*>(wl_registry_bind(registry, name, &wl_compositor_interface, 4));
  }
  static void OnGlobalRemoved(void* /*data*/, wl_registry* /*registry*/, std::uint32_t /*name*/) {}

  wl_display* display_;
  wl_registry* registry_ = nullptr;
  wl_compositor* compositor_ = nullptr;
  wl_surface* surface_ = nullptr;
};

}  // namespace

class TestWindowActivation : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    if (!CanSendActivation()) QSKIP("built without the Wayland protocol code");
  }

  // The token goes as one activate request for the surface, when the
  // compositor offers activation at all; the client's own events wait for
  // it, undispatched, and the environment is never written.
  void tokenGoesToTheCompositor_data() {
    QTest::addColumn<bool>("offered");
    QTest::addColumn<QByteArray>("token");
    QTest::addColumn<bool>("sent");
    QTest::newRow("token") << true << QByteArray("kwin-7d3c_TIME12345") << true;
    QTest::newRow("token of 256 characters") << true << QByteArray(256, 't') << true;
    QTest::newRow("no token") << true << QByteArray() << false;
    QTest::newRow("zero byte in the token") << true << QByteArray("ab\0cd", 5) << false;
    QTest::newRow("compositor without activation (weston 10)") << false << QByteArray("token") << false;
  }
  void tokenGoesToTheCompositor() {
    QFETCH(bool, offered);
    QFETCH(QByteArray, token);
    QFETCH(bool, sent);
    StandInCompositor compositor(offered);
    Client client(compositor.clientEnd());
    QVERIFY(client.display() != nullptr);
    QVERIFY(client.surface() != nullptr);
    // An event of the client's own, read but not yet dispatched when the
    // token is handed over.
    int synced = 0;
    static const wl_callback_listener counter = {
        [](void* data, wl_callback* callback, std::uint32_t /*serial*/) {
          ++*static_cast<int*>(data);
          wl_callback_destroy(callback);
        }};
    wl_callback_add_listener(wl_display_sync(client.display()), &counter, &synced);

    const int writesBefore = environmentWrites;
    QCOMPARE(SendActivation(client.display(), client.surface(), token), sent);
    QCOMPARE(environmentWrites.load(), writesBefore);
    QCOMPARE(synced, 0);

    // The compositor has handled all that went before this answer.
    QVERIFY(wl_display_roundtrip(client.display()) >= 0);
    QCOMPARE(synced, 1);
    QCOMPARE(wl_display_get_error(client.display()), 0);
    const std::vector<Activation> activations = compositor.activations();
    QCOMPARE(activations.size(), std::size_t{sent ? 1u : 0u});
    if (!sent) return;
    QCOMPARE(QByteArray::fromStdString(activations.front().token), token);
    QVERIFY(activations.front().onTheSurface);
  }
};

QTEST_GUILESS_MAIN(TestWindowActivation)
#include "window_activation_test.moc"
