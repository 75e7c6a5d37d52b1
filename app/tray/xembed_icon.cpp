#include "app/tray/xembed_icon.h"

#include <QApplication>
#include <QCursor>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QStyle>
#include <QToolTip>
#include <QWindow>

#include "app/platform/platform.h"

#if defined(TOLLIMAR_HAVE_QPA_NATIVE_INTERFACE)
#include <qpa/qplatformnativeinterface.h>
#endif

#if TOLLIMAR_XCB
#include "app/platform/xcb_support.h"
#endif

namespace {

// GNOME's and most panels' icon size; the tray resizes the window to its own.
constexpr int kStartSize = 22;

#if TOLLIMAR_XCB
// The window shows its parent's background where it draws nothing; that is
// then read back to draw the icon over.
void ShowParentsBackground(QWidget* widget) {
  xcb_connection_t* connection = X11Connection();
  if (connection == nullptr) return;
  const std::uint32_t value = XCB_BACK_PIXMAP_PARENT_RELATIVE;
  xcb_change_window_attributes(connection, static_cast<xcb_window_t>(widget->winId()), XCB_CW_BACK_PIXMAP, &value);
}

void ClearToBackground(QWidget* widget) {
  xcb_connection_t* connection = X11Connection();
  if (connection == nullptr) return;
  xcb_clear_area(connection, 0, static_cast<xcb_window_t>(widget->winId()), 0, 0, 0, 0);
  xcb_flush(connection);
}
#endif

}  // namespace

bool XEmbedIcon::Supported() {
#if defined(TOLLIMAR_HAVE_QPA_NATIVE_INTERFACE)
  return true;
#else
  return false;
#endif
}

void XEmbedIcon::FindTray() {
#if defined(TOLLIMAR_HAVE_QPA_NATIVE_INTERFACE)
  if (QPlatformNativeInterface* native = QGuiApplication::platformNativeInterface()) {
    native->nativeResourceForScreen(QByteArrayLiteral("traywindow"), QGuiApplication::primaryScreen());
  }
#endif
}

XEmbedIcon::XEmbedIcon(const QIcon& icon, const QString& tip, bool trayHasAlpha)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::BypassWindowManagerHint),
      icon_(icon),
      tip_(tip),
      opaque_(!trayHasAlpha) {
  // The name by which Qt's X11 platform knows a tray icon's window (its
  // window is named after the widget, with "Window" added).
  setObjectName(QStringLiteral("QSystemTrayIconSys"));
  setAttribute(Qt::WA_AlwaysShowToolTips);
  setAttribute(Qt::WA_QuitOnClose, false);
  setMouseTracking(true);
  setGeometry(0, 0, kStartSize, kStartSize);
  setMinimumSize(kStartSize, kStartSize);
  setAttribute(Qt::WA_TranslucentBackground, !opaque_);
  tipDelay_.setSingleShot(true);
  connect(&tipDelay_, &QTimer::timeout, this, [this] { showTip(QCursor::pos()); });
  pointerPoll_.setInterval(kPointerPoll);
  connect(&pointerPoll_, &QTimer::timeout, this, &XEmbedIcon::pollPointer);
  // Qt's X11 platform sends the dock request as the window is made, to the
  // tray it found when it was last asked for it: it is asked now.
  FindTray();
  createWinId();
#if TOLLIMAR_XCB
  if (opaque_) ShowParentsBackground(this);
#endif
}

XEmbedIcon::~XEmbedIcon() { hideTip(); }

void XEmbedIcon::setIcon(const QIcon& icon) {
  icon_ = icon;
  update();
}

void XEmbedIcon::setTip(const QString& tip) {
  tip_ = tip;
  if (tipShown_) QToolTip::showText(QCursor::pos(), tip_, this, rect());
}

bool XEmbedIcon::pointerInside() const { return rect().contains(mapFromGlobal(QCursor::pos())); }

bool XEmbedIcon::isEmbedded() const {
#if TOLLIMAR_XCB
  xcb_connection_t* connection = X11Connection();
  if (connection == nullptr) return true;
  const XcbReply<xcb_query_tree_reply_t> tree(
      xcb_query_tree_reply(connection, xcb_query_tree(connection, static_cast<xcb_window_t>(winId())), nullptr),
      &std::free);
  return !tree || tree->parent != tree->root;
#else
  return true;
#endif
}

void XEmbedIcon::onTrayCrossing(bool entered) {
  if (entered) {
    if (!clickHeld_) tipDelay_.start(QApplication::style()->styleHint(QStyle::SH_ToolTip_WakeUpDelay));
    if (clickHeld_) watchPointer();
    return;
  }
  tipDelay_.stop();
  clickHeld_ = false;
  hideTip();
}

bool XEmbedIcon::event(QEvent* event) {
  switch (event->type()) {
    case QEvent::ToolTip:
      // Qt's own tooltip, for trays that pass motion on.
      showTip(static_cast<QHelpEvent*>(event)->globalPos());
      return true;
    case QEvent::Leave:
      tipDelay_.stop();
      clickHeld_ = false;
      hideTip();
      break;
    default:
      break;
  }
  return QWidget::event(event);
}

void XEmbedIcon::showTip(const QPoint& global) {
  if (clickHeld_ || tip_.isEmpty()) return;
  // A tray that dropped the leave: the pointer is elsewhere by now.
  if (!pointerInside()) return;
  QToolTip::showText(global, tip_, this, rect());
  tipShown_ = true;
  watchPointer();
}

void XEmbedIcon::hideTip() {
  if (!tipShown_) return;
  tipShown_ = false;
  QToolTip::hideText();
}

void XEmbedIcon::watchPointer() {
  pollUntil_ = std::chrono::steady_clock::now() + kPointerPollFor;
  if (!pointerPoll_.isActive()) pointerPoll_.start();
}

// The tip goes, and a click's hold on it ends, once the pointer is off the
// icon; only for a while after the last crossing, so that a pointer resting
// on the icon does not keep the program waking.
void XEmbedIcon::pollPointer() {
  if (!tipShown_ && !clickHeld_) {
    pointerPoll_.stop();
    return;
  }
  if (!pointerInside()) {
    clickHeld_ = false;
    hideTip();
    pointerPoll_.stop();
    return;
  }
  if (std::chrono::steady_clock::now() >= pollUntil_) pointerPoll_.stop();
}

void XEmbedIcon::mousePressEvent(QMouseEvent* event) {
  tipDelay_.stop();
  hideTip();
  clickHeld_ = true;
  watchPointer();
  switch (event->button()) {
    case Qt::LeftButton:
      emit activated(TrayClicks::Activation::kClick);
      break;
    default:
      emit activated(TrayClicks::Activation::kOther);
      break;
  }
}

void XEmbedIcon::mouseDoubleClickEvent(QMouseEvent* event) {
  // Qt sends the second press as a press and then this.
  if (event->button() == Qt::LeftButton) emit activated(TrayClicks::Activation::kDoubleClick);
}

void XEmbedIcon::resizeEvent(QResizeEvent* event) {
  background_ = QPixmap();
  QWidget::resizeEvent(event);
}

void XEmbedIcon::paintEvent(QPaintEvent* /*event*/) {
  QPainter painter(this);
  if (opaque_) {
#if TOLLIMAR_XCB
    if (background_.isNull() && windowHandle() != nullptr && windowHandle()->screen() != nullptr) {
      ClearToBackground(this);
      background_ = windowHandle()->screen()->grabWindow(winId());
    }
#endif
    if (background_.isNull()) {
      painter.fillRect(rect(), palette().window());
    } else {
      painter.drawPixmap(rect(), background_);
    }
  } else {
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(rect(), Qt::transparent);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
  }
  const int side = std::min(width(), height());
  const QRect square((width() - side) / 2, (height() - side) / 2, side, side);
  icon_.paint(&painter, square);
}
