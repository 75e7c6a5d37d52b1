#pragma once
// The trays the icon can be shown on, as the icon and the form's tray
// adapter see them: which are there, putting the icon on one, and which it
// is on. The desktop's own are DesktopTrays; tests stand in for them with
// trays of their own.
#include <QIcon>
#include <QObject>
#include <QString>
#include <QSystemTrayIcon>
#include <functional>

#include "app/tray/tray_clicks.h"
#include "app/tray/tray_window_state.h"

// What an XEmbed tray's report through Qt is for the clicks.
inline TrayClicks::Activation ActivationOf(QSystemTrayIcon::ActivationReason reason) {
  switch (reason) {
    case QSystemTrayIcon::Trigger:
      return TrayClicks::Activation::kClick;
    case QSystemTrayIcon::DoubleClick:
      return TrayClicks::Activation::kDoubleClick;
    default:
      return TrayClicks::Activation::kOther;
  }
}

class Trays : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;

  // Starts watching, once; asking the session bus and the X server is
  // nothing a window that is about to show needs to wait for.
  virtual void watch() = 0;
  virtual TrayPresence presence() const = 0;
  // Shows the icon on that tray and takes it off the others; kNone: off all.
  virtual void place(TrayKind kind) = 0;
  // The tray the icon was last put on.
  virtual TrayKind placed() const = 0;
  virtual void setIcon(const QIcon& icon) = 0;
  // tip: as plain text; xembedTip: the same, escaped where an XEmbed tray
  // would read it as markup.
  virtual void setTip(const QString& tip, const QString& xembedTip) = 0;
  // The token a StatusNotifierItem host gave with its last activation (a
  // Wayland compositor gives the focus for it), handed over once.
  virtual QString takeActivationToken() { return {}; }
  // Runs then once the trays' answers that were already on their way have
  // been read: a wait that ended while the window's thread was held up (an
  // update holds it up to 20 s) is judged with what the trays said
  // meanwhile, not before it.
  virtual void afterAnswersOnTheirWay(std::function<void()> then) { then(); }

 signals:
  // presence() changed.
  void presenceChanged();
  // A StatusNotifierItem watcher or host came anew.
  void hostCameAnew();
  // The host took the shown item up.
  void iconSeen();
  // The host dropped the shown item.
  void iconDropped();
  // A click on the icon, as the tray reports it.
  void activated(TrayClicks::Activation activation);
};
