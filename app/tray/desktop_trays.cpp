#include "app/tray/desktop_trays.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QGuiApplication>
#include <QSystemTrayIcon>

#include "app/platform/platform.h"
#include "app/tray/status_notifier_host_watch.h"
#include "app/tray/status_notifier_item.h"
#include "app/tray/xembed_icon.h"
#include "app/tray/xembed_tray_watch.h"

namespace {

// How often Qt is asked whether an XEmbed tray is there, where the X
// server's own tray events cannot be heard.
// https://doc.qt.io/qt-6/qsystemtrayicon.html#isSystemTrayAvailable
constexpr std::chrono::milliseconds kTrayPoll{2000};

// How often the XEmbed icon that a double click took away asks whether the
// button is up (see TrayClicks::iconRemoval).
constexpr std::chrono::milliseconds kReleasePoll{10};

// How long a tray has to take the XEmbed icon in before it is asked again,
// and how often it is asked in all.
constexpr std::chrono::milliseconds kDockCheck{1000};
constexpr int kDockTries = 5;

}  // namespace

DesktopTrays::DesktopTrays(TrayClicks& clicks, QObject* parent)
    : Trays(parent), clicks_(clicks), item_(new StatusNotifierItem(QDBusConnection::sessionBus(), this)) {
  connect(item_, &StatusNotifierItem::activated, this, &DesktopTrays::onItemActivated);
  connect(item_, &StatusNotifierItem::seen, this, &Trays::iconSeen);
  connect(item_, &StatusNotifierItem::dropped, this, &Trays::iconDropped);

  xembedPoll_.setInterval(kTrayPoll);
  connect(&xembedPoll_, &QTimer::timeout, this, [this] {
    const bool present = QSystemTrayIcon::isSystemTrayAvailable();
    if (present == polledXEmbed_) return;
    polledXEmbed_ = present;
    emit presenceChanged();
  });
  releaseWait_.setInterval(kReleasePoll);
  connect(&releaseWait_, &QTimer::timeout, this, &DesktopTrays::hideXEmbed);
  dockCheck_.setSingleShot(true);
  dockCheck_.setInterval(kDockCheck);
  connect(&dockCheck_, &QTimer::timeout, this, [this] {
    if (!xembed_ || xembed_->isEmbedded() || docksLeft_ <= 0) return;
    --docksLeft_;
    dropXEmbed();
    makeXEmbed();
  });
}

DesktopTrays::~DesktopTrays() = default;

void DesktopTrays::watch() {
  if (hosts_ != nullptr) return;
  hosts_ = new StatusNotifierHostWatch(QDBusConnection::sessionBus(), this);
  xembedTrays_ = new XEmbedTrayWatch(this);
  connect(hosts_, &StatusNotifierHostWatch::changed, this, [this] {
    // A shown item follows a host of another kind (the AppIndicator
    // extension in place of a panel's, or back) as soon as it is known.
    if (placed_ == TrayKind::kStatusNotifier) showStatusNotifier();
    updatePolling();
    emit presenceChanged();
  });
  // A watcher or host that comes anew gets its chance; a new watcher knows
  // nothing of the items the old one had.
  connect(hosts_, &StatusNotifierHostWatch::hostRegistered, this, &Trays::hostCameAnew);
  connect(hosts_, &StatusNotifierHostWatch::watcherOwnerChanged, item_, &StatusNotifierItem::onWatcherOwner);
  connect(hosts_, &StatusNotifierHostWatch::watcherAppeared, this, &Trays::hostCameAnew);
  connect(xembedTrays_, &XEmbedTrayWatch::trayPresentChanged, this, &Trays::presenceChanged);
  connect(xembedTrays_, &XEmbedTrayWatch::crossing, this, &DesktopTrays::onCrossing);
  // An icon docked in a tray that another took over from goes to the new one.
  connect(xembedTrays_, &XEmbedTrayWatch::trayReplaced, this, [this] {
    if (!xembed_) return;
    dropXEmbed();
    showXEmbed();
  });
  if (OnX11() && !xembedTrays_->watching()) polledXEmbed_ = QSystemTrayIcon::isSystemTrayAvailable();
  updatePolling();
}

TrayPresence DesktopTrays::presence() const {
  if (hosts_ == nullptr) return {};
  TrayPresence presence;
  presence.answered = hosts_->answered();
  presence.statusNotifierHost = hosts_->hostAvailable();
  if (OnX11() && XEmbedIcon::Supported()) {
    presence.xembedTray = xembedTrays_->watching() ? xembedTrays_->trayPresent() : polledXEmbed_;
  }
  return presence;
}

void DesktopTrays::updatePolling() {
  const bool poll = OnX11() && !xembedTrays_->watching() && !hosts_->hostAvailable();
  if (poll && !xembedPoll_.isActive()) xembedPoll_.start();
  if (!poll) xembedPoll_.stop();
}

void DesktopTrays::place(TrayKind kind) {
  if (kind != TrayKind::kNone) watch();
  placed_ = kind;
  if (kind != TrayKind::kStatusNotifier) item_->hide();
  if (kind != TrayKind::kXEmbed) hideXEmbed();
  if (kind == TrayKind::kStatusNotifier) showStatusNotifier();
  if (kind == TrayKind::kXEmbed) showXEmbed();
}

// The item is shown in the way its host's kind needs, once that kind is
// known (it is learned from the bus as the watcher's owner changes).
void DesktopTrays::showStatusNotifier() {
  const std::optional<SniHostKind> kind = hosts_->hostKind();
  if (!kind) return;
  if (item_->isShown() && item_->hostKind() != *kind) item_->hide();
  item_->show(*kind);
}

void DesktopTrays::setIcon(const QIcon& icon) {
  icon_ = icon;
  if (xembed_) xembed_->setIcon(icon);
  item_->setIcon(icon);
}

void DesktopTrays::setTip(const QString& tip, const QString& xembedTip) {
  xembedTip_ = xembedTip;
  if (xembed_) xembed_->setTip(xembedTip);
  item_->setToolTipTitle(tip);
}

QString DesktopTrays::takeActivationToken() { return item_->takeActivationToken(); }

// The bus daemon answers a Ping after every message it passed on to this
// connection before it: by the time its answer is read, theirs have been.
// The X server's news of an XEmbed tray came in before the answer too.
void DesktopTrays::afterAnswersOnTheirWay(std::function<void()> then) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    then();
    return;
  }
  const QDBusMessage ping =
      QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                     QStringLiteral("org.freedesktop.DBus.Peer"), QStringLiteral("Ping"));
  auto* answer = new QDBusPendingCallWatcher(bus.asyncCall(ping), this);
  connect(answer, &QDBusPendingCallWatcher::finished, this, [then = std::move(then)](QDBusPendingCallWatcher* call) {
    call->deleteLater();
    then();
  });
}

void DesktopTrays::showXEmbed() {
  releaseWait_.stop();
  clicks_.cancelIconRemoval();
  if (xembed_) return;
  docksLeft_ = kDockTries;
  makeXEmbed();
}

void DesktopTrays::makeXEmbed() {
  const bool alpha = xembedTrays_ != nullptr && xembedTrays_->trayHasAlpha();
  xembed_ = std::make_unique<XEmbedIcon>(icon_, xembedTip_, alpha);
  connect(xembed_.get(), &XEmbedIcon::activated, this, &Trays::activated);
  xembed_->show();
  dockCheck_.start();
}

// The icon's window goes once the double click's button is up (see
// TrayClicks::iconRemoval).
void DesktopTrays::hideXEmbed() {
  if (!xembed_) {
    releaseWait_.stop();
    clicks_.cancelIconRemoval();
    return;
  }
  if (clicks_.iconRemoval(QGuiApplication::mouseButtons() != Qt::NoButton) ==
      TrayClicks::IconRemoval::kWaitForRelease) {
    if (!releaseWait_.isActive()) releaseWait_.start();
    return;
  }
  releaseWait_.stop();
  dropXEmbed();
}

// Later, not now: this may run from inside the icon's own click.
void DesktopTrays::dropXEmbed() {
  dockCheck_.stop();
  if (!xembed_) return;
  xembed_->hide();
  xembed_.release()->deleteLater();
}

// A tray that passes the pointer on to an icon it draws itself sends core
// enter and leave events, and no motion (Cinnamon's).
void DesktopTrays::onCrossing(std::uint32_t window, bool entered) {
  if (xembed_ && xembed_->internalWinId() == window) xembed_->onTrayCrossing(entered);
}

// GNOME Shell's host counts the clicks itself and calls Activate once per
// double click; the others call it for every left click.
void DesktopTrays::onItemActivated() {
  emit activated(item_->hostKind() == SniHostKind::kGnomeShell ? TrayClicks::Activation::kHostDoubleClick
                                                                : TrayClicks::Activation::kClick);
}
