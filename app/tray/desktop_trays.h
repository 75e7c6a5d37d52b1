#pragma once
// The desktop's own trays: a StatusNotifierItem host on the session bus
// first, else an XEmbed tray (X11 only), followed as they come, go and come
// back, and the icon shown on whichever TrayIcon's state puts it on.
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <memory>

#include "app/tray/trays.h"

class StatusNotifierHostWatch;
class StatusNotifierItem;
class XEmbedIcon;
class XEmbedTrayWatch;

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
  TrayKind placed() const override { return placed_; }
  void setIcon(const QIcon& icon) override;
  void setTip(const QString& tip, const QString& xembedTip) override;
  QString takeActivationToken() override;
  void afterAnswersOnTheirWay(std::function<void()> then) override;

  StatusNotifierItem* statusNotifierItem() const { return item_; }
  // The XEmbed icon's tip as the tray got it.
  QString xembedTip() const { return xembedTip_; }

 private:
  void showStatusNotifier();
  void showXEmbed();
  void makeXEmbed();
  void hideXEmbed();
  void dropXEmbed();
  void updatePolling();
  void onItemActivated();
  void onCrossing(std::uint32_t window, bool entered);

  TrayClicks& clicks_;
  TrayKind placed_ = TrayKind::kNone;
  QIcon icon_;
  QString xembedTip_;
  StatusNotifierItem* item_;
  // Made by watch().
  StatusNotifierHostWatch* hosts_ = nullptr;
  XEmbedTrayWatch* xembedTrays_ = nullptr;
  // The XEmbed icon while it is shown: made at each showing, so that the
  // tray there is then docks it, and gone again when it is taken down.
  std::unique_ptr<XEmbedIcon> xembed_;
  // Only where the X server's own tray events cannot be heard (a build
  // without XCB): Qt is asked on a timer whether an XEmbed tray is there.
  QTimer xembedPoll_;
  bool polledXEmbed_ = false;
  // Asks again, while a double click's button is down, whether the XEmbed
  // icon can go.
  QTimer releaseWait_;
  // A tray that has only just started may lose a dock request (Budgie's
  // panel at its start): an icon still not taken in a second after its
  // request is made anew, a few times.
  QTimer dockCheck_;
  int docksLeft_ = 0;
};
