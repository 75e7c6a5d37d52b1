#pragma once
#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>
#include <QTimer>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "app/tray/tray_clicks.h"

class StatusNotifierHostWatch;
class StatusNotifierItem;
class XEmbedTrayWatch;
class QWidget;

// The kinds of tray a Linux desktop may have.
enum class TrayKind { kNone, kStatusNotifier, kXEmbed };

// The notification-area icon: a hint whose first part is the tip, a list of
// images of which one is shown, and an active flag that puts the icon into
// the tray or takes it out. Changes made while it is not shown are kept and
// appear when it is shown. Only a left double click does anything.
//
// It shows on whichever tray the desktop has when it is needed: a
// StatusNotifierItem host on the session bus first, else an XEmbed tray
// (X11 only), and it follows trays that come, go and come back.
class TrayIcon : public QObject {
  Q_OBJECT
 public:
  using Kind = TrayKind;

  // How long the icon waits on its trays. Tests pass short ones.
  struct Timing {
    // A tray that vanishes while it holds the icon may be a panel
    // restarting; only when it is still gone after this is the icon lost.
    int lossGraceMs = 2500;
    // A StatusNotifierItem host that has not taken the shown item up within
    // this (read it, or answered its registration) is not there for it.
    int hostConfirmMs = 5000;
  };

  explicit TrayIcon(std::vector<QIcon> images, QObject* parent = nullptr);
  TrayIcon(std::vector<QIcon> images, Timing timing, QObject* parent = nullptr);
  ~TrayIcon() override;

  void setHint(const QString& hint);
  QString hint() const { return hint_; }
  // The tip: the hint up to its first "|", cut to 63 characters.
  QString tip() const;
  static QString TipOfHint(const QString& hint);
  // What an XEmbed tray is given as the tip: escaped when it looks like
  // markup, so that it shows literally. StatusNotifierItem hosts get tip()
  // as plain text.
  QString toolTip() const { return xembedToolTip_; }

  // Throws std::out_of_range for an index outside the list.
  void setImageIndex(int index);
  int imageIndex() const { return imageIndex_; }

  void setActive(bool active);
  bool isActive() const { return active_; }

  // Starts watching the desktop's trays (a StatusNotifierItem host on the
  // session bus, an XEmbed tray on the X server), once. The icon starts by
  // itself at the first turn of the event loop, or when it is shown or told
  // to wait for a tray: asking the session bus and the X server is nothing a
  // window that is about to show needs to wait for. Whoever asks about the
  // trays before that calls this first.
  void startWatching();
  // The tray the desktop has now, StatusNotifierItem first; kNone while the
  // trays are not watched yet.
  Kind trayKind() const;
  bool trayAvailable() const { return trayKind() != Kind::kNone; }
  // Where the icon is shown now; kNone while it is not.
  Kind shownKind() const { return shownKind_; }

  // While waiting, a tray that appears is noticed (trayAppeared) even
  // though the icon is not active.
  void setWaitingForTray(bool waiting);
  bool isWaitingForTray() const { return waiting_; }

  // Tests stand in for the desktop's tray with this; nullopt: the real one.
  void overrideTrayKind(std::optional<Kind> kind);

  // Feeds an activation as the tray reports it; public so tests can drive it.
  void handleActivation(QSystemTrayIcon::ActivationReason reason);

  StatusNotifierItem* statusNotifierItem() const { return item_; }

 signals:
  void doubleClicked();
  // A tray is there where there was none.
  void trayAppeared();
  // The icon is active but its tray has been gone for a while: nobody can
  // see it or click it.
  void trayLost();

 private:
  void place();
  void checkTray();
  void updatePolling();
  void showXEmbed();
  void hideXEmbed();
  void onItemActivated();
  void activate(TrayClicks::Activation activation);
  void onCrossing(std::uint32_t window, bool entered);
  void refuseStatusNotifierHost();

  std::vector<QIcon> images_;
  QString hint_;
  QString xembedToolTip_;
  int imageIndex_ = 0;
  bool active_ = false;
  bool waiting_ = false;
  bool trayWasAvailable_ = false;
  // The StatusNotifierItem host did not take the icon up: it counts as no
  // tray until a watcher or host comes anew.
  bool hostRefused_ = false;
  Kind shownKind_ = Kind::kNone;
  std::optional<Kind> override_;

  StatusNotifierItem* item_;
  // Made by startWatching.
  StatusNotifierHostWatch* hosts_ = nullptr;
  XEmbedTrayWatch* xembedTrays_ = nullptr;
  // Made only when first needed: Qt decides at the first QSystemTrayIcon
  // whether all of them use D-Bus or XEmbed.
  std::unique_ptr<QSystemTrayIcon> xembed_;
  QTimer xembedPoll_;
  QTimer lossGrace_;
  QTimer hostConfirm_;
  // An XEmbed tray that passes the pointer's hovering on only as enter and
  // leave (Cinnamon's) never gets Qt's tooltip, which starts on motion:
  // entering the icon starts it after the usual delay.
  QTimer xembedTipDelay_;
  QPointer<QWidget> xembedTipWidget_;
  // Asks again, while a double click's button is down, whether the XEmbed
  // icon can go.
  QTimer releaseWait_;
  TrayClicks clicks_;
};
