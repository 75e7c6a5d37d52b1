#pragma once
#include <QElapsedTimer>
#include <QIcon>
#include <QObject>
#include <QString>
#include <QSystemTrayIcon>
#include <QTimer>
#include <vector>

// The notification-area icon: a hint whose first part is the tip, a list of
// images of which one is shown, and an active flag that puts the icon into
// the tray or takes it out. Changes made while it is not shown are kept and
// appear when it is shown. Only a left double click does anything.
class TrayIcon : public QObject {
  Q_OBJECT
 public:
  explicit TrayIcon(std::vector<QIcon> images, QObject* parent = nullptr);

  void setHint(const QString& hint);
  QString hint() const { return hint_; }
  // The tip: the hint up to its first "|", cut to 63 characters.
  QString tip() const;
  static QString TipOfHint(const QString& hint);
  // What the tray host is given to show as the tip.
  QString toolTip() const { return icon_.toolTip(); }

  // Throws std::out_of_range for an index outside the list.
  void setImageIndex(int index);
  int imageIndex() const { return imageIndex_; }

  void setActive(bool active);
  bool isActive() const { return active_; }

  // Feeds an activation as the tray reports it; public so tests can drive it.
  void handleActivation(QSystemTrayIcon::ActivationReason reason);

 signals:
  void doubleClicked();

 private:
  void showWhenTrayIsThere();
  void reportDoubleClick();

  QSystemTrayIcon icon_;
  std::vector<QIcon> images_;
  QString hint_;
  int imageIndex_ = 0;
  bool active_ = false;
  QElapsedTimer lastTrigger_;      // valid while a first single activation awaits its partner
  QElapsedTimer lastDoubleClick_;  // when the last double click was reported
  QTimer trayRetry_;
};
