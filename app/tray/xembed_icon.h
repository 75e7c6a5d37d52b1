#pragma once
// The icon in an X11 tray of the XEmbed kind: a small window of the
// program's own that the tray takes in. Qt's X11 platform treats a window
// named "QSystemTrayIconSysWindow" as a tray icon: it makes it in the tray's
// visual and asks the tray to dock it as the window is made.
// https://specifications.freedesktop.org/systemtray-spec/latest/ar01s04.html
//
// QSystemTrayIcon is not used. It decides once per process between this and
// a StatusNotifierItem of Qt's own: it asks the watcher on the session bus
// and waits for the answer (a watcher that is busy holds the window up), and
// where a watcher is there, Qt's item registers beside the program's own,
// over a bus connection of its own. One watcher given two items at once was
// seen to die of it.
//
// The tip: a tray that passes motion on gets Qt's tooltip as usual; one that
// passes the pointer on only as enter and leave (Cinnamon's, with core
// events that Qt drops) gets it from onTrayCrossing. A click ends the tip,
// and none comes again until the pointer has left the icon; nor does a tip
// stay once the pointer has left, even where the tray never says so.
#include <QIcon>
#include <QPixmap>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <chrono>

#include "app/tray/tray_clicks.h"

class XEmbedIcon : public QWidget {
  Q_OBJECT
 public:
  // trayHasAlpha: the tray asks for a visual with an alpha channel, through
  // which the icon's transparent parts show the tray.
  XEmbedIcon(const QIcon& icon, const QString& tip, bool trayHasAlpha);
  ~XEmbedIcon() override;

  // Whether this build can dock the icon at all (it has the header of Qt's
  // platform interface that finds the tray).
  static bool Supported();

  void setIcon(const QIcon& icon);
  // Shown as Qt shows tooltips: markup where it looks like markup.
  void setTip(const QString& tip);
  QString tip() const { return tip_; }
  // The tray says the pointer entered or left the icon.
  void onTrayCrossing(bool entered);
  // Whether the pointer is over the icon now, as the X server has it.
  bool pointerInside() const;
  // Whether a tray has taken the window in (it is no longer the root
  // window's child); true where that cannot be told.
  bool isEmbedded() const;

  // How often a tip that is up, or a click's hold on the tip, polls the X
  // server for whether the pointer has left; and for how long at most after
  // the last crossing.
  static constexpr std::chrono::milliseconds kPointerPoll{200};
  static constexpr std::chrono::milliseconds kPointerPollFor{10000};

 signals:
  void activated(TrayClicks::Activation activation);

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  static void FindTray();
  void showTip(const QPoint& global);
  void hideTip();
  void pollPointer();
  void watchPointer();

  QIcon icon_;
  QString tip_;
  // A tray visual without alpha: the tray's own background, kept for
  // drawing the icon's transparent parts over.
  bool opaque_ = false;
  QPixmap background_;
  // Entering the icon (as the tray says) starts the tip after the style's
  // usual delay.
  QTimer tipDelay_;
  // While a tip is up or a click holds it back: has the pointer left?
  QTimer pointerPoll_;
  std::chrono::steady_clock::time_point pollUntil_;
  bool tipShown_ = false;
  bool clickHeld_ = false;
};
