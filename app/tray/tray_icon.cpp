#include "app/tray/tray_icon.h"

#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QHelpEvent>
#include <QStyle>
#include <QToolTip>
#include <QWidget>
#include <QTextDocument>
#include <stdexcept>

#include "app/platform/platform.h"
#include "app/tray/status_notifier_item.h"
#include "app/tray/xembed_tray_watch.h"

namespace {

// A tray tip holds at most 63 characters.
constexpr qsizetype kTipLength = 63;

// Only where the X server's own tray events cannot be heard (a build
// without XCB): how often Qt is asked whether an XEmbed tray is there while
// one is awaited or holds the icon.
// https://doc.qt.io/qt-6/qsystemtrayicon.html#isSystemTrayAvailable
constexpr int kTrayPollMs = 2000;

// How often the XEmbed icon that a double click took away asks whether the
// button is up (see TrayClicks::iconRemoval).
constexpr int kReleasePollMs = 10;

TrayClicks::Activation ActivationOf(QSystemTrayIcon::ActivationReason reason) {
  switch (reason) {
    case QSystemTrayIcon::Trigger:
      return TrayClicks::Activation::kClick;
    case QSystemTrayIcon::DoubleClick:
      return TrayClicks::Activation::kDoubleClick;
    default:
      return TrayClicks::Activation::kOther;
  }
}

}  // namespace

TrayIcon::TrayIcon(std::vector<QIcon> images, QObject* parent) : TrayIcon(std::move(images), Timing{}, parent) {}

TrayIcon::TrayIcon(std::vector<QIcon> images, Timing timing, QObject* parent)
    : QObject(parent), images_(std::move(images)), item_(new StatusNotifierItem(QDBusConnection::sessionBus(), this)) {
  if (!images_.empty()) item_->setIcon(images_.front());
  connect(item_, &StatusNotifierItem::activated, this, &TrayIcon::onItemActivated);
  // A shown item that no host takes up, or that its host drops, leaves the
  // icon where nobody sees it: that host counts as no tray.
  hostConfirm_.setSingleShot(true);
  hostConfirm_.setInterval(timing.hostConfirmMs);
  connect(&hostConfirm_, &QTimer::timeout, this, &TrayIcon::refuseStatusNotifierHost);
  connect(item_, &StatusNotifierItem::seen, &hostConfirm_, &QTimer::stop);
  connect(item_, &StatusNotifierItem::dropped, this, &TrayIcon::refuseStatusNotifierHost);

  xembedPoll_.setInterval(kTrayPollMs);
  connect(&xembedPoll_, &QTimer::timeout, this, &TrayIcon::checkTray);
  xembedTipDelay_.setSingleShot(true);
  connect(&xembedTipDelay_, &QTimer::timeout, this, [this] {
    if (xembedTipWidget_ == nullptr) return;
    const QPoint global = QCursor::pos();
    QHelpEvent tip(QEvent::ToolTip, xembedTipWidget_->mapFromGlobal(global), global);
    QCoreApplication::sendEvent(xembedTipWidget_, &tip);
  });
  lossGrace_.setSingleShot(true);
  lossGrace_.setInterval(timing.lossGraceMs);
  connect(&lossGrace_, &QTimer::timeout, this, [this] {
    if (active_ && !trayAvailable()) emit trayLost();
  });
  releaseWait_.setInterval(kReleasePollMs);
  connect(&releaseWait_, &QTimer::timeout, this, &TrayIcon::hideXEmbed);
  QTimer::singleShot(0, this, &TrayIcon::startWatching);
}

TrayIcon::~TrayIcon() = default;

void TrayIcon::startWatching() {
  if (hosts_ != nullptr) return;
  hosts_ = new StatusNotifierHostWatch(QDBusConnection::sessionBus(), this);
  xembedTrays_ = new XEmbedTrayWatch(this);
  connect(hosts_, &StatusNotifierHostWatch::hostAvailableChanged, this, &TrayIcon::checkTray);
  // A watcher or host that comes anew gets its chance.
  connect(hosts_, &StatusNotifierHostWatch::hostRegistered, this, [this] {
    hostRefused_ = false;
    checkTray();
  });
  connect(hosts_, &StatusNotifierHostWatch::watcherAppeared, this, [this] {
    hostRefused_ = false;
    item_->registerWithWatcher();
    checkTray();
  });
  connect(xembedTrays_, &XEmbedTrayWatch::trayPresentChanged, this, &TrayIcon::checkTray);
  connect(xembedTrays_, &XEmbedTrayWatch::crossing, this, &TrayIcon::onCrossing);
  trayWasAvailable_ = trayAvailable();
  updatePolling();
}

QString TrayIcon::TipOfHint(const QString& hint) {
  const qsizetype bar = hint.indexOf(QLatin1Char('|'));
  return (bar < 0 ? hint : hint.left(bar)).left(kTipLength);
}

QString TrayIcon::tip() const { return TipOfHint(hint_); }

void TrayIcon::setHint(const QString& hint) {
  if (hint == hint_) return;
  hint_ = hint;
  // The XEmbed tray shows the tip as rich text when it looks like markup; the
  // tip comes from the service's reply, so such a tip goes out escaped and is
  // shown exactly as text. StatusNotifierItem hosts take the title as plain
  // text and get it as it is.
  // https://doc.qt.io/qt-6/qt.html#mightBeRichText
  const QString plain = tip();
  xembedToolTip_ = Qt::mightBeRichText(plain) ? Qt::convertFromPlainText(plain, Qt::WhiteSpaceNoWrap) : plain;
  if (xembed_) xembed_->setToolTip(xembedToolTip_);
  item_->setToolTipTitle(plain);
}

void TrayIcon::setImageIndex(int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= images_.size()) {
    throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
  }
  if (index == imageIndex_) return;
  imageIndex_ = index;
  const QIcon& image = images_[static_cast<std::size_t>(index)];
  if (xembed_) xembed_->setIcon(image);
  item_->setIcon(image);
}

// Each of these needs to know the tray there is now: the trays are watched
// from here on, unless a test stands in for them.
void TrayIcon::setActive(bool active) {
  active_ = active;
  clicks_.setShown(active);
  if (active_ && !override_) startWatching();
  place();
}

void TrayIcon::setWaitingForTray(bool waiting) {
  waiting_ = waiting;
  if (!override_) startWatching();
  trayWasAvailable_ = trayAvailable();
  updatePolling();
}

void TrayIcon::overrideTrayKind(std::optional<Kind> kind) {
  override_ = kind;
  if (!override_) startWatching();
  checkTray();
}

TrayIcon::Kind TrayIcon::trayKind() const {
  if (override_) return *override_;
  if (hosts_ == nullptr) return Kind::kNone;  // not watching yet
  if (hosts_->hostAvailable() && !hostRefused_) return Kind::kStatusNotifier;
  if (!OnX11()) return Kind::kNone;
  const bool xembed = xembedTrays_->watching() ? xembedTrays_->trayPresent() : QSystemTrayIcon::isSystemTrayAvailable();
  return xembed ? Kind::kXEmbed : Kind::kNone;
}

// Shows the icon on the tray there is now, or takes it down.
void TrayIcon::place() {
  const Kind kind = active_ ? trayKind() : Kind::kNone;
  if (kind != Kind::kStatusNotifier) item_->hide();
  if (kind != Kind::kXEmbed) hideXEmbed();
  if (kind == Kind::kStatusNotifier && !override_ && !item_->isShown()) {
    if (item_->show() && !item_->isSeen()) hostConfirm_.start();
  }
  if (kind != Kind::kStatusNotifier) hostConfirm_.stop();
  if (kind == Kind::kXEmbed && !override_) showXEmbed();
  shownKind_ = kind;
  if (active_ && kind == Kind::kNone) {
    if (!lossGrace_.isActive()) lossGrace_.start();
  } else {
    lossGrace_.stop();
  }
  updatePolling();
}

// A tray came, went or changed kind.
void TrayIcon::checkTray() {
  const Kind kind = trayKind();
  if (active_ && kind != shownKind_) place();
  const bool available = kind != Kind::kNone;
  if (available && !trayWasAvailable_) emit trayAppeared();
  trayWasAvailable_ = available;
  updatePolling();
}

void TrayIcon::updatePolling() {
  if (hosts_ == nullptr) return;  // not watching yet: nothing to poll for
  const bool look = (active_ || waiting_) && OnX11() && !xembedTrays_->watching() && !override_ &&
                    !hosts_->hostAvailable();
  if (look && !xembedPoll_.isActive()) xembedPoll_.start();
  if (!look) xembedPoll_.stop();
}

void TrayIcon::showXEmbed() {
  releaseWait_.stop();
  clicks_.cancelIconRemoval();
  if (!xembed_) {
    xembed_ = std::make_unique<QSystemTrayIcon>();
    if (!images_.empty()) xembed_->setIcon(images_[static_cast<std::size_t>(imageIndex_)]);
    xembed_->setToolTip(xembedToolTip_);
    connect(xembed_.get(), &QSystemTrayIcon::activated, this, &TrayIcon::handleActivation);
  }
  xembed_->show();
}

// Entering Qt's XEmbed icon window starts its tooltip after the style's
// usual delay, and leaving it takes the tip away; a tray that also sends
// motion gets Qt's own tooltip as well, at the same place with the same
// text. The icon window is Qt's own widget, made when a tray takes the icon.
// https://doc.qt.io/qt-6/qstyle.html#StyleHint-enum (SH_ToolTip_WakeUpDelay)
void TrayIcon::onCrossing(std::uint32_t window, bool entered) {
  if (!xembed_ || !xembed_->isVisible()) return;
  QWidget* icon = nullptr;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->inherits("QSystemTrayIconSys") && widget->internalWinId() == window) icon = widget;
  }
  if (icon == nullptr) return;
  xembedTipWidget_ = icon;
  if (entered) {
    xembedTipDelay_.start(QApplication::style()->styleHint(QStyle::SH_ToolTip_WakeUpDelay));
  } else {
    xembedTipDelay_.stop();
    QToolTip::hideText();
  }
}

// The icon's window goes once the double click's button is up (see
// TrayClicks::iconRemoval).
void TrayIcon::hideXEmbed() {
  if (!xembed_ || !xembed_->isVisible()) {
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
  xembed_->hide();
}

void TrayIcon::handleActivation(QSystemTrayIcon::ActivationReason reason) {
  activate(ActivationOf(reason));
}

// GNOME Shell's host counts the clicks itself and calls Activate once per
// double click; the others call it for every left click.
void TrayIcon::onItemActivated() {
  activate(item_->hostKind() == SniHostKind::kGnomeShell ? TrayClicks::Activation::kHostDoubleClick
                                                          : TrayClicks::Activation::kClick);
}

void TrayIcon::activate(TrayClicks::Activation activation) {
  const std::chrono::milliseconds interval(QApplication::doubleClickInterval());
  if (clicks_.activate(activation, interval) == TrayClicks::Verdict::kRestore) emit doubleClicked();
}

void TrayIcon::refuseStatusNotifierHost() {
  if (!item_->isShown()) return;
  hostRefused_ = true;
  item_->hide();
  checkTray();
  // Not a panel on its way back: with no other tray the icon is lost now.
  if (active_ && shownKind_ == Kind::kNone) {
    lossGrace_.stop();
    emit trayLost();
  }
}

