#include "app/tray/tray_icon.h"

#include <QApplication>
#include <QTextDocument>
#include <stdexcept>

#include "app/tray/desktop_trays.h"

namespace {

// A tray tip holds at most 63 characters.
constexpr qsizetype kTipLength = 63;

QString TipOf(const QString& hint) {
  const qsizetype bar = hint.indexOf(QLatin1Char('|'));
  return (bar < 0 ? hint : hint.left(bar)).left(kTipLength);
}

}  // namespace

TrayIcon::TrayIcon(std::vector<QIcon> images, Trays* trays, QObject* parent)
    : QObject(parent), images_(std::move(images)), trays_(trays != nullptr ? trays : new DesktopTrays(clicks_, this)) {
  if (!images_.empty()) trays_->setIcon(images_.front());
  connect(trays_, &Trays::activated, this, &TrayIcon::activate);
}

TrayIcon::~TrayIcon() = default;

StatusNotifierItem* TrayIcon::statusNotifierItem() const {
  auto* desktop = qobject_cast<DesktopTrays*>(trays_);
  return desktop != nullptr ? desktop->statusNotifierItem() : nullptr;
}

void TrayIcon::setHint(const QString& hint) {
  if (hint == hint_) return;
  hint_ = hint;
  // The XEmbed tray shows the tip as rich text when it looks like markup; the
  // tip comes from the service's reply, so such a tip goes out escaped and is
  // shown exactly as text. StatusNotifierItem hosts take the title as plain
  // text and get it as it is.
  // https://doc.qt.io/qt-6/qt.html#mightBeRichText
  tip_ = TipOf(hint_);
  xembedTip_ = Qt::mightBeRichText(tip_) ? Qt::convertFromPlainText(tip_, Qt::WhiteSpaceNoWrap) : tip_;
  trays_->setTip(tip_, xembedTip_);
}

void TrayIcon::setImageIndex(int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= images_.size()) {
    throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
  }
  if (index == imageIndex_) return;
  imageIndex_ = index;
  trays_->setIcon(images_[static_cast<std::size_t>(index)]);
}

void TrayIcon::handleActivation(QSystemTrayIcon::ActivationReason reason) { activate(ActivationOf(reason)); }

void TrayIcon::activate(TrayClicks::Activation activation) {
  const std::chrono::milliseconds interval(QApplication::doubleClickInterval());
  if (clicks_.activate(activation, isActive(), interval) == TrayClicks::Verdict::kRestore) emit doubleClicked();
}
