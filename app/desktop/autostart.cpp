#include "app/desktop/autostart.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QFileInfo>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <chrono>
#include <iostream>
#include <string_view>

#include "autostart/autostart_entry.h"
#include "text/terminal_text.h"

namespace {

namespace autostart = tollimar::autostart;

enum class Command { kStartAtLogin, kNoStartAtLogin };

constexpr int kExitDone = 0;
constexpr int kExitNotDone = 1;
constexpr int kExitUsage = 2;

// Every call on the bus is bounded: a hung notification server must not
// keep a launcher's action from ending.
constexpr std::chrono::milliseconds kBusCallTimeout{2000};

const QString kNotifications = QStringLiteral("org.freedesktop.Notifications");
const QString kNotificationsPath = QStringLiteral("/org/freedesktop/Notifications");

std::optional<Command> CommandOf(int argc, char* argv[]) {
  if (argc < 2) return std::nullopt;
  const std::string_view first = argv[1];
  if (first == "--start-at-login") return Command::kStartAtLogin;
  if (first == "--no-start-at-login") return Command::kNoStartAtLogin;
  return std::nullopt;
}

// Whether this session names a bus. Without an address and without the
// user's bus socket, libdbus would try to launch a bus of its own (dbus-launch,
// which wants X11): nothing to show a notification there anyway.
// https://dbus.freedesktop.org/doc/dbus-specification.html#message-bus-types-session
bool SessionBusNamed() {
  if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) return true;
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  return !runtime.isEmpty() && QFileInfo::exists(runtime + QStringLiteral("/bus"));
}

// A call that never starts a service on its way (D-Bus activation could
// take long, or start a server that is not the session's own).
QDBusMessage Call(const QDBusConnection& bus, QDBusMessage call) {
  call.setAutoStartService(false);
  return bus.call(call, QDBus::Block, static_cast<int>(kBusCallTimeout.count()));
}

bool Answered(const QDBusMessage& reply) {
  return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty();
}

// The body of a notification is markup where the server says so; a path
// may hold '&' or '<'.
// https://specifications.freedesktop.org/notification-spec/latest/markup.html
QString BodyMarkup(QString text) {
  return text.replace(QLatin1Char('&'), QStringLiteral("&amp;"))
      .replace(QLatin1Char('<'), QStringLiteral("&lt;"))
      .replace(QLatin1Char('>'), QStringLiteral("&gt;"));
}

// Shows the report as a notification; false when no server is there to
// show it or it did not answer in time.
// https://specifications.freedesktop.org/notification-spec/latest/protocol.html
bool Notify(const autostart::Report& report) {
  if (!SessionBusNamed()) return false;
  const QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;

  // Asked of the bus daemon, which answers at once; a server that is only
  // activatable is not started.
  const QDBusMessage owner =
      Call(bus, QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                               QStringLiteral("/org/freedesktop/DBus"),
                                               QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameHasOwner"))
                    << kNotifications);
  if (!Answered(owner) || !owner.arguments().constFirst().toBool()) return false;

  const QDBusMessage capabilities =
      Call(bus, QDBusMessage::createMethodCall(kNotifications, kNotificationsPath, kNotifications,
                                               QStringLiteral("GetCapabilities")));
  if (!Answered(capabilities)) return false;
  QString body = QString::fromStdString(report.body);
  if (capabilities.arguments().constFirst().toStringList().contains(QStringLiteral("body-markup"))) {
    body = BodyMarkup(body);
  }

  QDBusMessage notify =
      QDBusMessage::createMethodCall(kNotifications, kNotificationsPath, kNotifications, QStringLiteral("Notify"));
  notify << QStringLiteral("Tollimar")                // app_name
         << 0u                                        // replaces_id: a new notification
         << QStringLiteral("tollimar")                // app_icon
         << QString::fromStdString(report.summary)    // summary
         << body                                      // body
         << QStringList()                             // actions: none
         << QVariantMap{{QStringLiteral("desktop-entry"), QStringLiteral("tollimar")}}  // hints
         << -1;                                       // expire_timeout: the server's default
  return Answered(Call(bus, notify));
}

void Print(const autostart::Report& report) {
  std::ostream& stream = report.ok ? std::cout : std::cerr;
  stream << report.summary << '\n' << report.body << '\n';
  stream.flush();
}

}  // namespace

std::optional<int> RunAutostartCommand(int argc, char* argv[]) {
  const std::optional<Command> command = CommandOf(argc, argv);
  if (!command) return std::nullopt;
  if (argc > 2) {
    // Shown as the program got it, with its control characters made inert.
    std::cerr << "tollimar: " << argv[1] << " takes no further arguments, not '"
              << tollimar::text::InertOnTerminal(argv[2])
              << "'\n";
    return kExitUsage;
  }

  // For the session bus only; no platform plugin, no display.
  QCoreApplication application(argc, argv);
  const autostart::Invocation invocation = autostart::ThisProcess();
  const autostart::Report report = *command == Command::kStartAtLogin
                                       ? autostart::StartAtLogin(invocation)
                                       : autostart::StopStartingAtLogin(invocation);
  if (!Notify(report)) Print(report);
  return report.ok ? kExitDone : kExitNotDone;
}
