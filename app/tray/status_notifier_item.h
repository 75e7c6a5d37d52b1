#pragma once
// The tray icon on desktops whose tray is a StatusNotifierItem host (KDE
// Plasma, GNOME's AppIndicator extension, XFCE's and LXQt's SNI plugins,
// waybar, and every Wayland panel): the org.kde.StatusNotifierItem object on
// the session bus. Its interface there is StatusNotifierItemAdaptor's
// (status_notifier_item_adaptor.h); whether a host is there to show it, and
// of which kind, StatusNotifierHostWatch's (status_notifier_host_watch.h).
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
#include <optional>
#include <utility>

#include "app/tray/status_notifier_host_watch.h"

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

class EmptyDBusMenu;

class StatusNotifierItem : public QObject {
  Q_OBJECT
 public:
  explicit StatusNotifierItem(QDBusConnection bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);
  ~StatusNotifierItem() override;

  void setIcon(const QIcon& icon);
  // Shown by hosts as it is: plain text, never markup.
  void setToolTipTitle(const QString& title);

  // Shows the icon in the hosts, of the kind given (StatusNotifierHostWatch
  // knows it). For a plain host the item goes onto the bus under a fresh
  // name and registers with the watcher. GNOME Shell's
  // host gets one item for the program's whole life, registered the first
  // time and Passive while it is not shown, so that the host's first-click
  // rule holds once at most. False when there is no bus.
  bool show(SniHostKind kind);
  // Takes the icon away: a plain item leaves the bus, GNOME Shell's turns
  // Passive.
  void hide();
  bool isShown() const { return shown_; }
  // Whom the item is shown to, as given at its last show.
  SniHostKind hostKind() const { return hostKind_; }
  // The item's name as the watcher knows it.
  QString registeredId() const { return registeredId_; }
  // The watcher's name has a new owner (empty: none). A new watcher knows
  // nothing of the items the old one had: a shown item registers with it,
  // unless its registration reached it already (sent as the name changed
  // hands, it may have).
  void onWatcherOwner(const QString& owner);
  // Whether a host has taken the item up since it was last shown: read its
  // properties, or (GNOME Shell) answered its registration.
  bool isSeen() const { return seen_; }

  // Read by the bus adaptor; drawn when a host first asks for them.
  const SniPixmaps& pixmaps() const;
  const QString& toolTipTitle() const { return toolTipTitle_; }
  QString status() const { return shown_ ? QStringLiteral("Active") : QStringLiteral("Passive"); }
  // For the adaptor: a host read a property.
  void noteRead();
  // The token a host provided with its last activation, handed over once.
  void setActivationToken(const QString& token) { activationToken_ = token; }
  QString takeActivationToken() { return std::exchange(activationToken_, QString()); }

 signals:
  // A host's Activate: a left click on a plain host, a double click on
  // GNOME Shell's.
  void activated();
  // SecondaryActivate, ContextMenu and Scroll: the item has no use for them.
  void otherClick();
  // A host took the item up after it was shown (see isSeen).
  void seen();
  // The watcher says that it no longer has the shown item: its host dropped it.
  void dropped();

  // For the adaptor: the bus signals of the protocol.
  void iconChanged();
  void toolTipChanged();
  void statusChanged(const QString& status);

 private slots:
  // Slot by name: QDBusConnection::connect takes nothing else.
  void onItemUnregistered(const QString& id);

 private:
  void requestName(const QString& name);
  void releaseName(const QString& name);
  // Gives back the name the item has, if any.
  void releaseName();
  void registerWithWatcher();
  bool exportBusObject(SniHostKind kind);
  void markSeen();

  QDBusConnection bus_;
  // The objects the item puts on the bus at its path, one for each kind of
  // host, each with its adaptor: without a Menu property (plain hosts), and
  // with one (GNOME Shell's).
  QObject* busObjectWithoutMenu_;
  QObject* busObjectWithMenu_;
  EmptyDBusMenu* menu_ = nullptr;
  // For which kind of host the bus object at the path is; empty while none is.
  std::optional<SniHostKind> exportedFor_;
  SniHostKind hostKind_ = SniHostKind::kPlain;
  QString serviceName_;
  QString registeredId_;
  int registrations_ = 0;
  // The watcher's owner as last heard, and how often it has changed.
  QString watcherOwner_;
  int watcherGeneration_ = 0;
  // Who answered the shown item's last registration; empty until one did.
  QString registeredWith_;
  int registrationsPending_ = 0;
  // A plain item's name has been asked for and not yet given.
  bool awaitingName_ = false;
  bool shown_ = false;
  bool seen_ = false;
  QIcon icon_;
  mutable SniPixmaps pixmaps_;
  QString toolTipTitle_;
  QString activationToken_;
};
