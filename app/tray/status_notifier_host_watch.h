#pragma once
// Whether a StatusNotifierItem host is there to show the tray icon, and what
// kind of host it is: the org.kde.StatusNotifierWatcher on the session bus,
// followed as panels come, go and restart.
// Protocol: https://www.freedesktop.org/wiki/Specifications/StatusNotifierItem/StatusNotifierWatcher/
#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <optional>

// Where the watcher is on the bus: the watch asks it about hosts, and an
// item registers with it and hears from it that its host dropped it.
inline const QString kSniWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
inline const QString kSniWatcherPath = QStringLiteral("/StatusNotifierWatcher");
inline const QString kSniWatcherInterface = QStringLiteral("org.kde.StatusNotifierWatcher");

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

// Whether a host is there: the watcher's name is on the bus and it says a
// host has registered; and what kind of host it is. It learns all of it from
// the bus without waiting: answered() is false until the first answer.
class StatusNotifierHostWatch : public QObject {
  Q_OBJECT
 public:
  explicit StatusNotifierHostWatch(QDBusConnection bus = QDBusConnection::sessionBus(),
                                   QObject* parent = nullptr);

  // The bus has answered whether a host is registered, so hostAvailable() is
  // its answer and not the false it starts with. No bus is an answer too:
  // no host.
  bool answered() const { return answered_; }
  bool hostAvailable() const { return hostAvailable_; }
  // Empty until the owners of the watcher's and GNOME Shell's names are known.
  std::optional<SniHostKind> hostKind() const;

 signals:
  // answered(), hostAvailable() or hostKind() changed.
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
  bool answered_ = false;
  bool hostAvailable_ = false;
  Owner watcherOwner_;
  Owner shellOwner_;
  int ownersAsked_ = 0;  // owner questions not answered yet
};
