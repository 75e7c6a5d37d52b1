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
#include <optional>
#include <utility>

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

// How the host behind the watcher treats items, where hosts differ.
enum class SniHostKind {
  // KDE Plasma, Cinnamon's and MATE's hosts, xfce4-panel, lxqt-panel,
  // waybar: an Activate for each left click, and an item without a Menu
  // property gets ContextMenu on a right click.
  kPlain,
  // GNOME Shell's AppIndicator extension: it keeps only items that name a
  // dbusmenu, calls Activate once per double click (and on the very first
  // click on a new item), and does not show Passive items.
  kGnomeShell,
};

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
  // knows it). For a plain host the item goes onto the
  // bus under a fresh name and registers with the watcher. GNOME Shell's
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
  bool publishFace(SniHostKind kind);
  void markSeen();

  QDBusConnection bus_;
  // The item's object as each kind of host gets it: without a Menu
  // property, and with one.
  QObject* plainFace_;
  QObject* shellFace_;
  EmptyDBusMenu* menu_ = nullptr;
  std::optional<SniHostKind> publishedFace_;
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

// Whether a StatusNotifierItem host is there: the watcher's name is on the
// bus and it says a host has registered; and what kind of host it is.
// Follows the watcher and its hosts as they come and go. It learns all of
// it from the bus without waiting: known() is false until the first answer.
class StatusNotifierHostWatch : public QObject {
  Q_OBJECT
 public:
  explicit StatusNotifierHostWatch(QDBusConnection bus = QDBusConnection::sessionBus(),
                                   QObject* parent = nullptr);

  bool known() const { return known_; }
  bool hostAvailable() const { return hostAvailable_; }
  // Empty until the owners of the watcher's and GNOME Shell's names are known.
  std::optional<SniHostKind> hostKind() const;

 signals:
  // known(), hostAvailable() or hostKind() changed.
  void changed();
  // A host registered with the watcher: a new one, or one that restarted.
  void hostRegistered();
  // A watcher took the name (a panel that starts or restarts): items that
  // are shown must register with it.
  void watcherAppeared();
  // The watcher's name changed hands; owner is empty when nobody has it.
  void watcherOwnerChanged(const QString& owner);

 private slots:
  // Slots by name: QDBusConnection::connect takes nothing else.
  void onHostRegistered();
  void onHostUnregistered();

 private:
  struct Owner {
    QString name;
    // The bus said the name changed hands: an older answer about it is stale.
    bool changeHeard = false;
  };

  void askOwner(const QString& name, Owner& owner);
  void onWatcherAppeared();
  void onWatcherVanished();
  void askWhetherHostIsRegistered();
  void setHostAvailable(bool available);

  QDBusConnection bus_;
  bool known_ = false;
  bool hostAvailable_ = false;
  Owner watcherOwner_;
  Owner shellOwner_;
  int ownersAsked_ = 0;  // owner questions not answered yet
};
