#pragma once
// The tray icon on desktops whose tray is a StatusNotifierItem host (KDE
// Plasma, GNOME's AppIndicator extension, XFCE's and LXQt's SNI plugins,
// waybar, and every Wayland panel): the org.kde.StatusNotifierItem object on
// the session bus, and a watch on whether any host is there to show it.
//
// Qt's QSystemTrayIcon decides once per process whether it talks D-Bus or
// XEmbed, so it misses a host that comes up after the program or restarts;
// this item registers whenever a host is there.
// Protocol: https://www.freedesktop.org/wiki/Specifications/StatusNotifierItem/
#include <QDBusArgument>
#include <QDBusConnection>
#include <QIcon>
#include <QList>
#include <QObject>
#include <QString>

// One size of the icon as the protocol carries it: ARGB32 pixels, each in
// network byte order.
struct SniPixmap {
  int width = 0;
  int height = 0;
  QByteArray bytes;
};
using SniPixmaps = QList<SniPixmap>;

// The tooltip: icon name, icon pixmaps, title, description.
struct SniToolTip {
  QString iconName;
  SniPixmaps pixmaps;
  QString title;
  QString description;
};

Q_DECLARE_METATYPE(SniPixmap)
Q_DECLARE_METATYPE(SniToolTip)

QDBusArgument& operator<<(QDBusArgument& argument, const SniPixmap& pixmap);
const QDBusArgument& operator>>(const QDBusArgument& argument, SniPixmap& pixmap);
QDBusArgument& operator<<(QDBusArgument& argument, const SniToolTip& toolTip);
const QDBusArgument& operator>>(const QDBusArgument& argument, SniToolTip& toolTip);

// The pixmaps of an icon at the sizes panels ask for.
SniPixmaps SniPixmapsOf(const QIcon& icon);

class StatusNotifierItem : public QObject {
  Q_OBJECT
 public:
  explicit StatusNotifierItem(QDBusConnection bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);
  ~StatusNotifierItem() override;

  void setIcon(const QIcon& icon);
  // Shown by hosts as it is: plain text, never markup.
  void setToolTipTitle(const QString& title);

  // Puts the item on the bus and registers it with the watcher; the icon
  // appears in every host. False when there is no bus.
  bool show();
  // Takes the item off the bus: hosts remove its icon.
  void hide();
  bool isShown() const { return !serviceName_.isEmpty(); }
  QString serviceName() const { return serviceName_; }
  // Registers a shown item with the watcher again (a new watcher knows
  // nothing of the items the old one had).
  void registerWithWatcher();

  // Read by the bus adaptor; drawn when a host first asks for them.
  const SniPixmaps& pixmaps() const;
  const QString& toolTipTitle() const { return toolTipTitle_; }

 signals:
  // A host's Activate (a left click); a double click is two of them.
  void activated();
  // SecondaryActivate, ContextMenu and Scroll: the item has no use for them.
  void otherClick();

  // For the adaptor: the bus signals of the protocol.
  void iconChanged();
  void toolTipChanged();

 private:
  QDBusConnection bus_;
  QString serviceName_;
  int registrations_ = 0;
  QIcon icon_;
  mutable SniPixmaps pixmaps_;
  QString toolTipTitle_;
  bool objectRegistered_ = false;
};

// Whether a StatusNotifierItem host is there: the watcher's name is on the
// bus and it says a host has registered. Follows the watcher and its hosts
// as they come and go.
class StatusNotifierHostWatch : public QObject {
  Q_OBJECT
 public:
  explicit StatusNotifierHostWatch(QDBusConnection bus = QDBusConnection::sessionBus(),
                                   QObject* parent = nullptr);

  bool hostAvailable() const { return hostAvailable_; }

 signals:
  void hostAvailableChanged(bool available);
  // A watcher took the name (a panel that starts or restarts): items that
  // are shown must register with it.
  void watcherAppeared();

 private slots:
  // Slots by name: QDBusConnection::connect takes nothing else.
  void onHostRegistered();
  void onHostUnregistered();

 private:
  void onWatcherAppeared();
  void onWatcherVanished();
  void askWhetherHostIsRegistered();
  void setHostAvailable(bool available);

  QDBusConnection bus_;
  bool hostAvailable_ = false;
};
