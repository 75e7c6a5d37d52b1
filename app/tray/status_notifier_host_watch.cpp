#include "app/tray/status_notifier_host_watch.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusVariant>

namespace {

const QString kGnomeShellService = QStringLiteral("org.gnome.Shell");

// The watcher is asked whether a host has registered with it, and answers
// with the property's value in a variant; an error is no host.
QDBusMessage HostRegisteredQuestion() {
  QDBusMessage get = QDBusMessage::createMethodCall(kSniWatcherService, kSniWatcherPath,
                                                    QStringLiteral("org.freedesktop.DBus.Properties"),
                                                    QStringLiteral("Get"));
  get << kSniWatcherInterface << QStringLiteral("IsStatusNotifierHostRegistered");
  return get;
}

bool HostRegisteredIn(const QDBusMessage& reply) {
  return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
         qvariant_cast<QDBusVariant>(reply.arguments().constFirst()).variant().toBool();
}

}  // namespace

StatusNotifierHostWatch::StatusNotifierHostWatch(QDBusConnection bus, QObject* parent)
    : QObject(parent), bus_(std::move(bus)) {
  if (!bus_.isConnected()) {
    answered_ = true;  // no bus, no host
    return;
  }
  auto* watcher =
      new QDBusServiceWatcher(kSniWatcherService, bus_, QDBusServiceWatcher::WatchForOwnerChange, this);
  connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
          [this](const QString& /*name*/, const QString& /*oldOwner*/, const QString& newOwner) {
            watcherOwner_ = {newOwner, true};
            emit watcherOwnerChanged(newOwner);
            if (newOwner.isEmpty()) {
              onWatcherVanished();
            } else {
              onWatcherAppeared();
            }
          });
  auto* shell = new QDBusServiceWatcher(kGnomeShellService, bus_, QDBusServiceWatcher::WatchForOwnerChange, this);
  connect(shell, &QDBusServiceWatcher::serviceOwnerChanged, this,
          [this](const QString& /*name*/, const QString& /*oldOwner*/, const QString& newOwner) {
            shellOwner_ = {newOwner, true};
            emit changed();
          });
  bus_.connect(kSniWatcherService, kSniWatcherPath, kSniWatcherInterface,
               QStringLiteral("StatusNotifierHostRegistered"), this, SLOT(onHostRegistered()));
  bus_.connect(kSniWatcherService, kSniWatcherPath, kSniWatcherInterface,
               QStringLiteral("StatusNotifierHostUnregistered"), this, SLOT(onHostUnregistered()));

  // Nothing here waits for the bus. The owners are asked first: the bus
  // daemon answers them before it passes the question about hosts on to
  // the watcher, so by the time the watcher's answer comes, the host's kind
  // is known too.
  askOwner(kSniWatcherService, watcherOwner_);
  askOwner(kGnomeShellService, shellOwner_);
  askWhetherHostIsRegistered();
}

// The AppIndicator extension runs inside GNOME Shell, so the watcher's name
// and the shell's have the same owner.
std::optional<SniHostKind> StatusNotifierHostWatch::hostKind() const {
  if (ownersAsked_ > 0) return std::nullopt;
  const bool insideShell = !watcherOwner_.name.isEmpty() && watcherOwner_.name == shellOwner_.name;
  return insideShell ? SniHostKind::kGnomeShell : SniHostKind::kPlain;
}

void StatusNotifierHostWatch::askOwner(const QString& name, Owner& owner) {
  const QDBusMessage call =
      QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                     QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetNameOwner"))
      << name;
  ++ownersAsked_;
  auto* pending = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
  connect(pending, &QDBusPendingCallWatcher::finished, this, [this, &owner](QDBusPendingCallWatcher* answer) {
    const QDBusMessage reply = answer->reply();
    // An owner change heard since then is newer than this answer.
    if (!owner.changeHeard) {
      owner.name = reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()
                  ? reply.arguments().constFirst().toString()
                  : QString();
    }
    --ownersAsked_;
    answer->deleteLater();
    emit changed();
  });
}

void StatusNotifierHostWatch::onWatcherAppeared() {
  emit watcherAppeared();
  askWhetherHostIsRegistered();
}

void StatusNotifierHostWatch::onWatcherVanished() { setHostAvailable(false); }

void StatusNotifierHostWatch::onHostRegistered() {
  setHostAvailable(true);
  emit hostRegistered();
}

void StatusNotifierHostWatch::onHostUnregistered() {
  // Other hosts may remain: ask.
  askWhetherHostIsRegistered();
}

void StatusNotifierHostWatch::askWhetherHostIsRegistered() {
  auto* pending = new QDBusPendingCallWatcher(bus_.asyncCall(HostRegisteredQuestion()), this);
  connect(pending, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
    const bool first = !answered_;
    answered_ = true;
    const bool before = hostAvailable_;
    hostAvailable_ = HostRegisteredIn(call->reply());
    call->deleteLater();
    if (first || before != hostAvailable_) emit changed();
  });
}

void StatusNotifierHostWatch::setHostAvailable(bool available) {
  if (available == hostAvailable_) return;
  hostAvailable_ = available;
  emit changed();
}
