#include "app/tray_icon.h"

#include <QApplication>
#include <QTextDocument>
#include <stdexcept>

namespace {

// A tray tip holds at most 63 characters.
constexpr qsizetype kTipLength = 63;

// How often to look again for a tray that was not there when the icon was to
// be shown (a program started at login may come up before the panel).
constexpr int kTrayRetryMs = 2000;

}  // namespace

TrayIcon::TrayIcon(std::vector<QIcon> images, QObject* parent)
    : QObject(parent), icon_(this), images_(std::move(images)) {
  if (!images_.empty()) icon_.setIcon(images_.front());
  connect(&icon_, &QSystemTrayIcon::activated, this, &TrayIcon::handleActivation);
  trayRetry_.setInterval(kTrayRetryMs);
  connect(&trayRetry_, &QTimer::timeout, this, &TrayIcon::showWhenTrayIsThere);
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
  // shown exactly as text. Other tips go out as they are, since
  // StatusNotifierItem hosts may show the tip without interpreting it.
  const QString plain = tip();
  icon_.setToolTip(Qt::mightBeRichText(plain) ? Qt::convertFromPlainText(plain, Qt::WhiteSpaceNoWrap) : plain);
}

void TrayIcon::setImageIndex(int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= images_.size()) {
    throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
  }
  imageIndex_ = index;
  icon_.setIcon(images_[static_cast<std::size_t>(index)]);
}

void TrayIcon::setActive(bool active) {
  active_ = active;
  lastTrigger_.invalidate();
  if (!active) {
    trayRetry_.stop();
    icon_.hide();
    return;
  }
  showWhenTrayIsThere();
}

void TrayIcon::showWhenTrayIsThere() {
  if (!active_) return;
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    trayRetry_.start();
    return;
  }
  trayRetry_.stop();
  icon_.show();
}

void TrayIcon::handleActivation(QSystemTrayIcon::ActivationReason reason) {
  const int interval = QApplication::doubleClickInterval();
  switch (reason) {
    case QSystemTrayIcon::DoubleClick:
      // The XEmbed tray reports a double click as Trigger, Trigger,
      // DoubleClick (Qt delivers the second press before the double click):
      // when the two Triggers have just counted, this is the same double click.
      lastTrigger_.invalidate();
      if (lastDoubleClick_.isValid() && lastDoubleClick_.elapsed() <= interval) {
        lastDoubleClick_.invalidate();
      } else {
        reportDoubleClick();
      }
      break;
    case QSystemTrayIcon::Trigger:
      // StatusNotifierItem hosts (KDE Plasma, GNOME's AppIndicator) never
      // report DoubleClick, only Trigger: two within the desktop's
      // double-click interval count as one double click.
      if (lastTrigger_.isValid() && lastTrigger_.elapsed() <= interval) {
        lastTrigger_.invalidate();
        reportDoubleClick();
      } else {
        lastTrigger_.start();
      }
      break;
    default:  // right and middle clicks do nothing, and there is no menu
      break;
  }
}

void TrayIcon::reportDoubleClick() {
  lastDoubleClick_.start();
  emit doubleClicked();
}
