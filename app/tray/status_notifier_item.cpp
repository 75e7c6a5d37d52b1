#include "app/tray/status_notifier_item.h"

#include "app/tray/empty_dbus_menu.h"
#include "app/tray/status_notifier_item_adaptor.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QImage>
#include <QtEndian>

namespace {

const QString kItemPath = QStringLiteral("/StatusNotifierItem");

// The sizes panels draw, from a 16-pixel panel to a large HiDPI one: the
// ones the tray's pictures are rendered at, TOLLIMAR_TRAY_SIZES in
// resources/pictures.cmake, handed over by the build.
constexpr int kPixmapSizes[] = {TOLLIMAR_TRAY_SIZES};

// RequestName's flag and answer: the name is not queued for if someone has
// it; the caller is its owner now.
constexpr uint kDoNotQueue = 4;
constexpr uint kPrimaryOwner = 1;

QDBusMessage BusDaemonCall(const QString& method) {
  return QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                        QStringLiteral("org.freedesktop.DBus"), method);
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

StatusNotifierItem::StatusNotifierItem(QDBusConnection bus, QObject* parent)
    : QObject(parent),
      bus_(std::move(bus)),
      busObjectWithoutMenu_(new QObject(this)),
      busObjectWithMenu_(new QObject(this)) {
  RegisterBusTypes();
  new StatusNotifierItemAdaptor(busObjectWithoutMenu_, this);
  new StatusNotifierItemWithMenuAdaptor(busObjectWithMenu_, this);
  if (bus_.isConnected()) {
    bus_.connect(kSniWatcherService, kSniWatcherPath, kSniWatcherInterface,
                 QStringLiteral("StatusNotifierItemUnregistered"), this, SLOT(onItemUnregistered(QString)));
  }
}

StatusNotifierItem::~StatusNotifierItem() {
  releaseName();
  if (exportedFor_) bus_.unregisterObject(kItemPath);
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

// Puts the bus object a kind of host gets at the item's path (and, for GNOME
// Shell, the empty menu it names).
bool StatusNotifierItem::exportBusObject(SniHostKind kind) {
  if (exportedFor_ == kind) return true;
  if (exportedFor_) bus_.unregisterObject(kItemPath);
  exportedFor_.reset();
  if (kind == SniHostKind::kGnomeShell) {
    if (menu_ == nullptr) menu_ = new EmptyDBusMenu(bus_, this);
    if (!menu_->publish()) return false;
  }
  QObject* busObject = kind == SniHostKind::kGnomeShell ? busObjectWithMenu_ : busObjectWithoutMenu_;
  if (!bus_.registerObject(kItemPath, busObject, QDBusConnection::ExportAdaptors)) return false;
  exportedFor_ = kind;
  return true;
}

bool StatusNotifierItem::show(SniHostKind kind) {
  if (shown_) return true;
  if (!bus_.isConnected()) return false;
  if (kind != hostKind_ || !exportedFor_) {
    // Another kind of host: what the old one had is no use to it.
    releaseName();
    registeredId_.clear();
    hostKind_ = kind;
  }
  if (!exportBusObject(kind)) return false;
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
  QDBusMessage call = QDBusMessage::createMethodCall(kSniWatcherService, kSniWatcherPath, kSniWatcherInterface,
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
