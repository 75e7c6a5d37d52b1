#pragma once
// The desktop's own trays: a StatusNotifierItem host on the session bus
// first, else an XEmbed tray (X11 only), followed as they come, go and come
// back, and the icon shown on whichever TrayIcon's state puts it on.
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <memory>

#include "app/tray/trays.h"

class StatusNotifierHostWatch;
class StatusNotifierItem;
class XEmbedTrayWatch;
class QWidget;

class DesktopTrays : public Trays {
  Q_OBJECT
 public:
  // clicks: the icon's, which says when an XEmbed icon that a double click
  // took away may go.
  explicit DesktopTrays(TrayClicks& clicks, QObject* parent = nullptr);
  ~DesktopTrays() override;

  void watch() override;
  TrayPresence presence() const override;
  void place(TrayKind kind) override;
  void setIcon(const QIcon& icon) override;
  void setTip(const QString& plain, const QString& markupSafe) override;
  QString takeActivationToken() override;

  StatusNotifierItem* statusNotifierItem() const { return item_; }
  // The XEmbed icon's tip as the tray got it.
  QString xembedToolTip() const { return xembedToolTip_; }

 private:
  void showStatusNotifier();
  void showXEmbed();
  void hideXEmbed();
  void updatePolling();
  void onItemActivated();
  void onCrossing(std::uint32_t window, bool entered);

  TrayClicks& clicks_;
  TrayKind placed_ = TrayKind::kNone;
  QIcon icon_;
  QString xembedToolTip_;
  StatusNotifierItem* item_;
  // Made by watch().
  StatusNotifierHostWatch* hosts_ = nullptr;
  XEmbedTrayWatch* xembedTrays_ = nullptr;
  // Made only when first needed: Qt decides at the first QSystemTrayIcon
  // whether all of them use D-Bus or XEmbed.
  std::unique_ptr<QSystemTrayIcon> xembed_;
  // Only where the X server's own tray events cannot be heard (a build
  // without XCB): Qt is asked on a timer whether an XEmbed tray is there.
  QTimer xembedPoll_;
  bool polledXEmbed_ = false;
  // An XEmbed tray that passes the pointer's hovering on only as enter and
  // leave (Cinnamon's) never gets Qt's tooltip, which starts on motion:
  // entering the icon starts it after the usual delay.
  QTimer xembedTipDelay_;
  QPointer<QWidget> xembedTipWidget_;
  // Asks again, while a double click's button is down, whether the XEmbed
  // icon can go.
  QTimer releaseWait_;
};
