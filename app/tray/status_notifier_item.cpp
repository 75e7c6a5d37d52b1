#include "app/tray/status_notifier_item.h"

#include "app/tray/empty_dbus_menu.h"

#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QImage>
#include <QtEndian>

namespace {

const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");
const QString kWatcherInterface = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kItemPath = QStringLiteral("/StatusNotifierItem");
const QString kGnomeShellService = QStringLiteral("org.gnome.Shell");

// The sizes panels draw, from a 16-pixel panel to a large HiDPI one: the
// ones the tray's pictures are rendered at, TOLLIMAR_TRAY_SIZES in
// resources/pictures.cmake, handed over by the build.
constexpr int kPixmapSizes[] = {TOLLIMAR_TRAY_SIZES};

// The watcher is asked whether a host has registered with it, and answers
// with the property's value in a variant; an error is no host.
QDBusMessage HostRegisteredQuestion() {
  QDBusMessage get = QDBusMessage::createMethodCall(kWatcherService, kWatcherPath,
                                                    QStringLiteral("org.freedesktop.DBus.Properties"),
                                                    QStringLiteral("Get"));
  get << kWatcherInterface << QStringLiteral("IsStatusNotifierHostRegistered");
  return get;
}

// RequestName's flag and answer: the name is not queued for if someone has
// it; the caller is its owner now.
constexpr uint kDoNotQueue = 4;
constexpr uint kPrimaryOwner = 1;

QDBusMessage BusDaemonCall(const QString& method) {
  return QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                        QStringLiteral("org.freedesktop.DBus"), method);
}

bool HostRegisteredIn(const QDBusMessage& reply) {
  return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
         qvariant_cast<QDBusVariant>(reply.arguments().constFirst()).variant().toBool();
}

void RegisterBusTypes() {
  static const bool registered = [] {
    qDBusRegisterMetaType<SniPixmap>();
    qDBusRegisterMetaType<SniPixmaps>();
    qDBusRegisterMetaType<SniToolTip>();
    return true;
  }();
  Q_UNUSED(registered);
}

}  // namespace

QDBusArgument& operator<<(QDBusArgument& argument, const SniPixmap& pixmap) {
  argument.beginStructure();
  argument << pixmap.width << pixmap.height << pixmap.bytes;
  argument.endStructure();
  return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, SniPixmap& pixmap) {
  argument.beginStructure();
  argument >> pixmap.width >> pixmap.height >> pixmap.bytes;
  argument.endStructure();
  return argument;
}

QDBusArgument& operator<<(QDBusArgument& argument, const SniToolTip& toolTip) {
  argument.beginStructure();
  argument << toolTip.iconName << toolTip.pixmaps << toolTip.title << toolTip.description;
  argument.endStructure();
  return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, SniToolTip& toolTip) {
  argument.beginStructure();
  argument >> toolTip.iconName >> toolTip.pixmaps >> toolTip.title >> toolTip.description;
  argument.endStructure();
  return argument;
}

SniPixmaps SniPixmapsOf(const QIcon& icon) {
  SniPixmaps pixmaps;
  for (const int size : kPixmapSizes) {
    const QImage image = icon.pixmap(QSize(size, size)).toImage().convertToFormat(QImage::Format_ARGB32);
    if (image.isNull()) continue;
    SniPixmap pixmap{image.width(), image.height(), {}};
    pixmap.bytes.resize(static_cast<qsizetype>(image.width()) * image.height() * 4);
    auto* out = reinterpret_cast<quint32*>(pixmap.bytes.data());
    for (int y = 0; y < image.height(); ++y) {
      const auto* line = reinterpret_cast<const quint32*>(image.constScanLine(y));
      for (int x = 0; x < image.width(); ++x) *out++ = qToBigEndian(line[x]);
    }
    pixmaps.append(pixmap);
  }
  return pixmaps;
}

// The item's interface on the bus, as plain hosts get it: without a Menu
// property, so that a host calls ContextMenu on a right click, which does
// nothing. A Menu path makes lxqt-panel and waybar ask that menu for its
// entries and open an empty popup, or wait for an answer that never comes.
// https://www.freedesktop.org/wiki/Specifications/StatusNotifierItem/StatusNotifierItem/
class StatusNotifierItemAdaptor : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierItem")
  Q_PROPERTY(QString Category READ category)
  Q_PROPERTY(QString Id READ id)
  Q_PROPERTY(QString Title READ title)
  Q_PROPERTY(QString Status READ status)
  Q_PROPERTY(int WindowId READ windowId)
  Q_PROPERTY(QString IconName READ noName)
  Q_PROPERTY(QString IconThemePath READ noName)
  Q_PROPERTY(QList<SniPixmap> IconPixmap READ iconPixmap)
  Q_PROPERTY(QString OverlayIconName READ noName)
  Q_PROPERTY(QList<SniPixmap> OverlayIconPixmap READ noPixmaps)
  Q_PROPERTY(QString AttentionIconName READ noName)
  Q_PROPERTY(QList<SniPixmap> AttentionIconPixmap READ noPixmaps)
  Q_PROPERTY(QString AttentionMovieName READ noName)
  Q_PROPERTY(SniToolTip ToolTip READ toolTip)
  Q_PROPERTY(bool ItemIsMenu READ itemIsMenu)

 public:
  StatusNotifierItemAdaptor(QObject* face, StatusNotifierItem* item) : QDBusAbstractAdaptor(face), item_(item) {
    connect(item, &StatusNotifierItem::iconChanged, this, &StatusNotifierItemAdaptor::NewIcon);
    connect(item, &StatusNotifierItem::toolTipChanged, this, &StatusNotifierItemAdaptor::NewToolTip);
    connect(item, &StatusNotifierItem::statusChanged, this, &StatusNotifierItemAdaptor::NewStatus);
  }

  // Every property a host reads tells the item that a host has it.
  QString category() const { return read(QStringLiteral("ApplicationStatus")); }
  QString id() const { return read(QStringLiteral("tollimar")); }
  QString title() const { return read(QCoreApplication::applicationName()); }
  QString status() const { return read(item_->status()); }
  int windowId() const { return read(0); }
  QString noName() const { return read(QString()); }
  QList<SniPixmap> iconPixmap() const { return read(item_->pixmaps()); }
  QList<SniPixmap> noPixmaps() const { return read(QList<SniPixmap>()); }
  SniToolTip toolTip() const { return read(SniToolTip{QString(), {}, item_->toolTipTitle(), QString()}); }
  bool itemIsMenu() const { return read(false); }

 public slots:
  void Activate(int /*x*/, int /*y*/) { emit item_->activated(); }
  void SecondaryActivate(int /*x*/, int /*y*/) { emit item_->otherClick(); }
  void ContextMenu(int /*x*/, int /*y*/) { emit item_->otherClick(); }
  void Scroll(int /*delta*/, const QString& /*orientation*/) { emit item_->otherClick(); }
  // Hosts hand over a token before Activate, for the compositor to let the
  // restored window take the focus.
  // https://wayland.app/protocols/xdg-activation-v1
  void ProvideXdgActivationToken(const QString& token) { item_->setActivationToken(token); }

 signals:
  void NewTitle();
  void NewIcon();
  void NewAttentionIcon();
  void NewOverlayIcon();
  void NewToolTip();
  void NewStatus(const QString& status);

 protected:
  template <typename Value>
  Value read(Value value) const {
    item_->noteRead();
    return value;
  }

  StatusNotifierItem* item_;
};

// The same, with the Menu property GNOME Shell's host insists on: an empty
// dbusmenu, so that its right click opens nothing.
class StatusNotifierItemWithMenuAdaptor : public StatusNotifierItemAdaptor {
  Q_OBJECT
  // Qt D-Bus takes a class's own interface name, not its base's.
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierItem")
  Q_PROPERTY(QDBusObjectPath Menu READ menu)

 public:
  using StatusNotifierItemAdaptor::StatusNotifierItemAdaptor;

  QDBusObjectPath menu() const { return read(QDBusObjectPath(EmptyDBusMenu::Path())); }
};

StatusNotifierItem::StatusNotifierItem(QDBusConnection bus, QObject* parent)
    : QObject(parent), bus_(std::move(bus)), plainFace_(new QObject(this)), shellFace_(new QObject(this)) {
  RegisterBusTypes();
  new StatusNotifierItemAdaptor(plainFace_, this);
  new StatusNotifierItemWithMenuAdaptor(shellFace_, this);
  if (bus_.isConnected()) {
    bus_.connect(kWatcherService, kWatcherPath, kWatcherInterface, QStringLiteral("StatusNotifierItemUnregistered"),
                 this, SLOT(onItemUnregistered(QString)));
  }
}

StatusNotifierItem::~StatusNotifierItem() {
  releaseName();
  if (publishedFace_) bus_.unregisterObject(kItemPath);
}

// The item's name is asked for and given back without waiting for the bus
// daemon's answer: nothing on the window's thread waits for the bus.
void StatusNotifierItem::requestName(const QString& name) {
  QDBusMessage call = BusDaemonCall(QStringLiteral("RequestName"));
  call << name << kDoNotQueue;
  auto* pending = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
  connect(pending, &QDBusPendingCallWatcher::finished, this, [this, name](QDBusPendingCallWatcher* answer) {
    answer->deleteLater();
    const QDBusMessage reply = answer->reply();
    const bool owned = reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
                       reply.arguments().constFirst().toUInt() == kPrimaryOwner;
    // Shown under another name by now, or hidden: the name goes back.
    if (name != serviceName_) {
      if (owned) releaseName(name);
      return;
    }
    awaitingName_ = false;
    if (owned) registerWithWatcher();
  });
}

void StatusNotifierItem::releaseName(const QString& name) {
  if (name.isEmpty()) return;
  QDBusMessage call = BusDaemonCall(QStringLiteral("ReleaseName"));
  call << name;
  bus_.asyncCall(call);
}

void StatusNotifierItem::releaseName() { releaseName(std::exchange(serviceName_, QString())); }

void StatusNotifierItem::setIcon(const QIcon& icon) {
  icon_ = icon;
  pixmaps_.clear();
  if (isShown()) emit iconChanged();
}

const SniPixmaps& StatusNotifierItem::pixmaps() const {
  if (pixmaps_.isEmpty()) pixmaps_ = SniPixmapsOf(icon_);
  return pixmaps_;
}

void StatusNotifierItem::setToolTipTitle(const QString& title) {
  if (title == toolTipTitle_) return;
  toolTipTitle_ = title;
  if (isShown()) emit toolTipChanged();
}

// Puts the object a kind of host gets at the item's path (and, for GNOME
// Shell, the empty menu it names).
bool StatusNotifierItem::publishFace(SniHostKind kind) {
  if (publishedFace_ == kind) return true;
  if (publishedFace_) bus_.unregisterObject(kItemPath);
  publishedFace_.reset();
  if (kind == SniHostKind::kGnomeShell) {
    if (menu_ == nullptr) menu_ = new EmptyDBusMenu(bus_, this);
    if (!menu_->publish()) return false;
  }
  QObject* face = kind == SniHostKind::kGnomeShell ? shellFace_ : plainFace_;
  if (!bus_.registerObject(kItemPath, face, QDBusConnection::ExportAdaptors)) return false;
  publishedFace_ = kind;
  return true;
}

bool StatusNotifierItem::show(SniHostKind kind) {
  if (shown_) return true;
  if (!bus_.isConnected()) return false;
  if (kind != hostKind_ || !publishedFace_) {
    // Another kind of host: what the old one had is no use to it.
    releaseName();
    registeredId_.clear();
    hostKind_ = kind;
  }
  if (!publishFace(kind)) return false;
  if (kind == SniHostKind::kPlain) {
    // A fresh name for every showing: hosts drop an item when its name goes
    // away, and some of them keep a stale entry for a name that comes back.
    // https://www.freedesktop.org/wiki/Specifications/StatusNotifierItem/StatusNotifierWatcher/
    const QString name = QStringLiteral("org.kde.StatusNotifierItem-%1-%2")
                             .arg(QCoreApplication::applicationPid())
                             .arg(++registrations_);
    serviceName_ = name;
    registeredId_ = name;
  } else {
    // Registered by its path, under the connection's own name. Registered by
    // a well-known name, the extension also watches that name, and the first
    // news of it can come while it is still reading the item: it forgets
    // what it read, and then fails on its own second look and drops the
    // item. Seen as "While initalizing proxy …: Error: Argument two may not
    // be null" in the shell's log.
    registeredId_ = bus_.baseService() + QLatin1Char('@') + kItemPath;
  }
  shown_ = true;
  seen_ = false;
  emit statusChanged(status());
  // A plain item registers once its name is its own.
  if (kind == SniHostKind::kPlain) {
    awaitingName_ = true;
    requestName(serviceName_);
  } else {
    registerWithWatcher();
  }
  return true;
}

void StatusNotifierItem::hide() {
  if (!shown_) return;
  shown_ = false;
  awaitingName_ = false;
  seen_ = false;
  if (hostKind_ == SniHostKind::kPlain) {
    releaseName();
    registeredId_.clear();
  } else {
    emit statusChanged(status());
  }
}

void StatusNotifierItem::registerWithWatcher() {
  // A plain item registers once its name is its own: not before, and not a
  // second time when a new watcher appears meanwhile.
  if (!shown_ || awaitingName_) return;
  QDBusMessage call = QDBusMessage::createMethodCall(kWatcherService, kWatcherPath, kWatcherInterface,
                                                     QStringLiteral("RegisterStatusNotifierItem"));
  call << (hostKind_ == SniHostKind::kGnomeShell ? kItemPath : serviceName_);
  // Nothing waits for the answer: a watcher that is slow or gone cannot hold
  // the window up, and its return brings a new registration anyway.
  auto* pending = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
  const QString id = registeredId_;
  const int generation = watcherGeneration_;
  registeredWith_.clear();
  ++registrationsPending_;
  connect(pending, &QDBusPendingCallWatcher::finished, this,
          [this, id, generation](QDBusPendingCallWatcher* answer) {
            --registrationsPending_;
            answer->deleteLater();
            if (!shown_ || id != registeredId_) return;
            // An error reached no watcher: a watcher that took the name over
            // from one that then failed to answer has not got the item.
            if (!answer->isError()) {
              registeredWith_ = answer->reply().service();
              // GNOME Shell's host answers once the icon is in its panel (an
              // item it knows already, it only refreshes); the others answer
              // at once, host or no host.
              if (hostKind_ == SniHostKind::kGnomeShell) markSeen();
            }
            // The watcher changed hands while the registration was on its
            // way, and the new one did not get it.
            if (generation != watcherGeneration_ && registrationsPending_ == 0 && !watcherOwner_.isEmpty() &&
                registeredWith_ != watcherOwner_) {
              registerWithWatcher();
            }
          });
}

void StatusNotifierItem::onWatcherOwner(const QString& owner) {
  watcherOwner_ = owner;
  ++watcherGeneration_;
  // A registration on its way says on its answer whom it reached.
  if (owner.isEmpty() || registrationsPending_ > 0 || registeredWith_ == owner) return;
  registerWithWatcher();
}

void StatusNotifierItem::noteRead() {
  if (shown_) markSeen();
}

void StatusNotifierItem::markSeen() {
  if (seen_) return;
  seen_ = true;
  emit seen();
}

void StatusNotifierItem::onItemUnregistered(const QString& id) {
  if (shown_ && id == registeredId_) emit dropped();
}

StatusNotifierHostWatch::StatusNotifierHostWatch(QDBusConnection bus, QObject* parent)
    : QObject(parent), bus_(std::move(bus)) {
  if (!bus_.isConnected()) {
    known_ = true;  // no bus, no host
    return;
  }
  auto* watcher = new QDBusServiceWatcher(kWatcherService, bus_, QDBusServiceWatcher::WatchForOwnerChange, this);
  connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
          [this](const QString& /*name*/, const QString& /*oldOwner*/, const QString& newOwner) {
            watcherOwner_ = {newOwner, true};
            emit watcherOwnerChanged(newOwner);
            if (newOwner.isEmpty()) {
              onWatcherVanished();
            } else {
              onWatcherAppeared();
            }
          });
  auto* shell = new QDBusServiceWatcher(kGnomeShellService, bus_, QDBusServiceWatcher::WatchForOwnerChange, this);
  connect(shell, &QDBusServiceWatcher::serviceOwnerChanged, this,
          [this](const QString& /*name*/, const QString& /*oldOwner*/, const QString& newOwner) {
            shellOwner_ = {newOwner, true};
            emit changed();
          });
  bus_.connect(kWatcherService, kWatcherPath, kWatcherInterface, QStringLiteral("StatusNotifierHostRegistered"),
               this, SLOT(onHostRegistered()));
  bus_.connect(kWatcherService, kWatcherPath, kWatcherInterface, QStringLiteral("StatusNotifierHostUnregistered"),
               this, SLOT(onHostUnregistered()));

  // Nothing here waits for the bus. The owners are asked first: the bus
  // daemon answers them before it passes the question about hosts on to
  // the watcher, so by the time the watcher's answer makes the watch
  // known, the host's kind is known too.
  askOwner(kWatcherService, watcherOwner_);
  askOwner(kGnomeShellService, shellOwner_);
  askWhetherHostIsRegistered();
}

// The AppIndicator extension runs inside GNOME Shell, so the watcher's name
// and the shell's have the same owner.
std::optional<SniHostKind> StatusNotifierHostWatch::hostKind() const {
  if (ownersAsked_ > 0) return std::nullopt;
  const bool insideShell = !watcherOwner_.name.isEmpty() && watcherOwner_.name == shellOwner_.name;
  return insideShell ? SniHostKind::kGnomeShell : SniHostKind::kPlain;
}

void StatusNotifierHostWatch::askOwner(const QString& name, Owner& owner) {
  const QDBusMessage call =
      QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                     QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetNameOwner"))
      << name;
  ++ownersAsked_;
  auto* pending = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
  connect(pending, &QDBusPendingCallWatcher::finished, this, [this, &owner](QDBusPendingCallWatcher* answer) {
    const QDBusMessage reply = answer->reply();
    // An owner change heard since then is newer than this answer.
    if (!owner.changeHeard) {
      owner.name = reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()
                  ? reply.arguments().constFirst().toString()
                  : QString();
    }
    --ownersAsked_;
    answer->deleteLater();
    emit changed();
  });
}

void StatusNotifierHostWatch::onWatcherAppeared() {
  emit watcherAppeared();
  askWhetherHostIsRegistered();
}

void StatusNotifierHostWatch::onWatcherVanished() { setHostAvailable(false); }

void StatusNotifierHostWatch::onHostRegistered() {
  setHostAvailable(true);
  emit hostRegistered();
}

void StatusNotifierHostWatch::onHostUnregistered() {
  // Other hosts may remain: ask.
  askWhetherHostIsRegistered();
}

void StatusNotifierHostWatch::askWhetherHostIsRegistered() {
  auto* pending = new QDBusPendingCallWatcher(bus_.asyncCall(HostRegisteredQuestion()), this);
  connect(pending, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
    const bool first = !known_;
    known_ = true;
    const bool before = hostAvailable_;
    hostAvailable_ = HostRegisteredIn(call->reply());
    call->deleteLater();
    if (first || before != hostAvailable_) emit changed();
  });
}

void StatusNotifierHostWatch::setHostAvailable(bool available) {
  if (available == hostAvailable_) return;
  hostAvailable_ = available;
  emit changed();
}

#include "status_notifier_item.moc"
