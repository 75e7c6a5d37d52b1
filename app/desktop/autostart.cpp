#include "app/desktop/autostart.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QFileInfo>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <iostream>
#include <string_view>

#include "autostart/autostart_entry.h"
#include "text/terminal_text.h"

namespace {

namespace autostart = tollimar::autostart;

// Every call on the bus is bounded: a hung notification server must not
// keep a launcher's action from ending.
constexpr int kBusCallTimeoutMs = 2000;

// Whether this session names a bus. Without an address and without the
// user's bus socket, libdbus would try to launch a bus of its own (dbus-launch,
// which wants X11): nothing to show a notification there anyway.
// https://dbus.freedesktop.org/doc/dbus-specification.html#message-bus-types-session
bool SessionBusNamed() {
  if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) return true;
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  return !runtime.isEmpty() && QFileInfo::exists(runtime + QStringLiteral("/bus"));
}

// A call to the notification server that never starts one on its way (D-Bus
// activation could take long, or start a server that is not the session's
// own): where no server owns the name, the bus daemon answers at once with
// an error. The reply's first argument, or nothing.
QVariant Call(const QDBusConnection& bus, const QString& method, const QVariantList& arguments = {}) {
  const QString name = QStringLiteral("org.freedesktop.Notifications");
  QDBusMessage call = QDBusMessage::createMethodCall(name, QStringLiteral("/org/freedesktop/Notifications"), name, method);
  call.setArguments(arguments);
  call.setAutoStartService(false);
  const QDBusMessage reply = bus.call(call, QDBus::Block, kBusCallTimeoutMs);
  return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() ? reply.arguments().constFirst()
                                                                                     : QVariant();
}

// Shows the report as a notification; false when no server is there to
// show it or it did not answer in time.
// https://specifications.freedesktop.org/notification-spec/latest/protocol.html
bool Notify(const autostart::Report& report) {
  if (!SessionBusNamed()) return false;
  const QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  const QVariant capabilities = Call(bus, QStringLiteral("GetCapabilities"));
  if (!capabilities.isValid()) return false;
  // The body is markup where the server says so, and a path may hold '&' or '<'.
  // https://specifications.freedesktop.org/notification-spec/latest/markup.html
  QString body = QString::fromStdString(report.body);
  if (capabilities.toStringList().contains(QStringLiteral("body-markup"))) body = body.toHtmlEscaped();
  return Call(bus, QStringLiteral("Notify"),
              {QStringLiteral("Tollimar"),                // app_name
               0u,                                        // replaces_id: a new notification
               QStringLiteral("tollimar"),                // app_icon
               QString::fromStdString(report.summary),    // summary
               body,                                      // body
               QStringList(),                             // actions: none
               QVariantMap{{QStringLiteral("desktop-entry"), QStringLiteral("tollimar")}},  // hints
               -1})                                       // expire_timeout: the server's default
      .isValid();
}

}  // namespace

std::optional<int> RunAutostartCommand(int argc, char* argv[]) {
  const std::string_view command = argc < 2 ? "" : argv[1];
  if (command != "--start-at-login" && command != "--no-start-at-login") return std::nullopt;
  if (argc > 2) {
    // Shown as the program got it, with its control characters made inert.
    std::cerr << "tollimar: " << command << " takes no further arguments, not '"
              << tollimar::text::InertOnTerminal(argv[2]) << "'\n";
    return 2;
  }

  // For the session bus only; no platform plugin, no display.
  QCoreApplication application(argc, argv);
  const autostart::Invocation invocation = autostart::ThisProcess();
  const autostart::Report report = command == "--start-at-login" ? autostart::StartAtLogin(invocation)
                                                                 : autostart::StopStartingAtLogin(invocation);
  if (!Notify(report)) (report.ok ? std::cout : std::cerr) << report.summary << '\n' << report.body << std::endl;
  return report.ok ? 0 : 1;
}
