#pragma once
#include <QIcon>
#include <QObject>
#include <QString>
#include <QSystemTrayIcon>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "app/tray/tray_clicks.h"
#include "app/tray/trays.h"

class StatusNotifierItem;

// The notification-area icon: a hint whose first part is the tip, a list of
// images of which one is shown, and an active flag that says the icon is
// wanted in the tray. Changes made while it is not shown are kept and
// appear when it is shown. Only a left double click does anything.
//
// Whether it is wanted and which tray shows it are the window's tray state's
// (TrayWindowState::View): the icon asks for the one, and the window's tray
// adapter puts it on the trays it is given (the desktop's own unless a test
// stands in for them).
class TrayIcon : public QObject {
  Q_OBJECT
 public:
  // trays: null for the desktop's own; else kept by the caller for as long
  // as the icon lives.
  explicit TrayIcon(std::vector<QIcon> images, Trays* trays = nullptr, QObject* parent = nullptr);
  ~TrayIcon() override;

  // The hint: the text the window gives the icon (the outcome of the last
  // update).
  void setHint(const QString& hint);
  QString hint() const { return hint_; }
  // The tip: what a tray shows of the hint, its part before the first "|",
  // cut to 63 characters. StatusNotifierItem hosts are given it as it is.
  QString tip() const { return tip_; }
  // The tip as an XEmbed tray is given it: escaped when it looks like
  // markup, so that it shows literally.
  QString xembedTip() const { return xembedTip_; }

  // Throws std::out_of_range for an index outside the list.
  void setImageIndex(int index);
  int imageIndex() const { return imageIndex_; }

  // Where it is told whether it is wanted in the tray (its clicks count
  // only then); until it is given one, never.
  void setWantedBy(std::function<bool()> wanted) { wanted_ = std::move(wanted); }
  bool isActive() const { return wanted_(); }
  // It was shown or taken away: its clicks count afresh.
  void countClicksAfresh() { clicks_.countAfresh(); }

  Trays* trays() const { return trays_; }
  // The desktop's StatusNotifierItem; null where a test stands in for the trays.
  StatusNotifierItem* statusNotifierItem() const;

  // Feeds an activation as the tray reports it; public so tests can drive it.
  void handleActivation(QSystemTrayIcon::ActivationReason reason);

 signals:
  void doubleClicked();

 private:
  void activate(TrayClicks::Activation activation);

  std::vector<QIcon> images_;
  QString hint_;
  QString tip_;
  QString xembedTip_;
  int imageIndex_ = 0;
  std::function<bool()> wanted_ = [] { return false; };
  TrayClicks clicks_;
  Trays* trays_;
};
