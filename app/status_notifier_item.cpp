#include "app/status_notifier_item.h"

#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QImage>
#include <QtEndian>

namespace {

const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");
const QString kWatcherInterface = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kItemPath = QStringLiteral("/StatusNotifierItem");

// The first look for a host, at start-up, decides whether start minimised
// goes to the tray; a watcher that does not answer within this is taken as
// absent (its signals still bring the tray in later).
constexpr int kStartupProbeMs = 1000;

// The sizes panels draw, from a 16-pixel panel to a large HiDPI one.
constexpr int kPixmapSizes[] = {16, 22, 24, 32, 48, 64};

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

// The item's interface on the bus. It has no Menu property: a host that
// finds none calls ContextMenu on a right click, which does nothing. A Menu
// path without a com.canonical.dbusmenu object behind it makes lxqt-panel's
// call hang until its time-out and waybar open an empty popup.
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
  explicit StatusNotifierItemAdaptor(StatusNotifierItem* item) : QDBusAbstractAdaptor(item), item_(item) {
    connect(item, &StatusNotifierItem::iconChanged, this, &StatusNotifierItemAdaptor::NewIcon);
    connect(item, &StatusNotifierItem::toolTipChanged, this, &StatusNotifierItemAdaptor::NewToolTip);
  }

  QString category() const { return QStringLiteral("ApplicationStatus"); }
  QString id() const { return QStringLiteral("tollimar"); }
  QString title() const { return QCoreApplication::applicationName(); }
  QString status() const { return QStringLiteral("Active"); }
  int windowId() const { return 0; }
  QString noName() const { return {}; }
  QList<SniPixmap> iconPixmap() const { return item_->pixmaps(); }
  QList<SniPixmap> noPixmaps() const { return {}; }
  SniToolTip toolTip() const { return {QString(), {}, item_->toolTipTitle(), QString()}; }
  bool itemIsMenu() const { return false; }

 public slots:
  void Activate(int /*x*/, int /*y*/) { emit item_->activated(); }
  void SecondaryActivate(int /*x*/, int /*y*/) { emit item_->otherClick(); }
  void ContextMenu(int /*x*/, int /*y*/) { emit item_->otherClick(); }
  void Scroll(int /*delta*/, const QString& /*orientation*/) { emit item_->otherClick(); }

 signals:
  void NewTitle();
  void NewIcon();
  void NewAttentionIcon();
  void NewOverlayIcon();
  void NewToolTip();
  void NewStatus(const QString& status);

 private:
  StatusNotifierItem* item_;
};

StatusNotifierItem::StatusNotifierItem(QDBusConnection bus, QObject* parent)
    : QObject(parent), bus_(std::move(bus)) {
  RegisterBusTypes();
  new StatusNotifierItemAdaptor(this);
}

StatusNotifierItem::~StatusNotifierItem() {
  hide();
  if (objectRegistered_) bus_.unregisterObject(kItemPath);
}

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

bool StatusNotifierItem::show() {
  if (isShown()) return true;
  if (!bus_.isConnected()) return false;
  if (!objectRegistered_) {
    objectRegistered_ = bus_.registerObject(kItemPath, this, QDBusConnection::ExportAdaptors);
    if (!objectRegistered_) return false;
  }
  // A fresh name for every showing: hosts drop an item when its name goes
  // away, and some of them keep a stale entry for a name that comes back.
  // https://www.freedesktop.org/wiki/Specifications/StatusNotifierItem/StatusNotifierWatcher/
  const QString name = QStringLiteral("org.kde.StatusNotifierItem-%1-%2")
                           .arg(QCoreApplication::applicationPid())
                           .arg(++registrations_);
  if (!bus_.registerService(name)) return false;
  serviceName_ = name;
  registerWithWatcher();
  return true;
}

void StatusNotifierItem::hide() {
  if (!isShown()) return;
  bus_.unregisterService(serviceName_);
  serviceName_.clear();
}

void StatusNotifierItem::registerWithWatcher() {
  if (!isShown()) return;
  QDBusMessage call = QDBusMessage::createMethodCall(kWatcherService, kWatcherPath, kWatcherInterface,
                                                     QStringLiteral("RegisterStatusNotifierItem"));
  call << serviceName_;
  // Nothing waits for the answer: a watcher that is slow or gone cannot hold
  // the window up, and its return brings a new registration anyway.
  bus_.asyncCall(call);
}

StatusNotifierHostWatch::StatusNotifierHostWatch(QDBusConnection bus, QObject* parent)
    : QObject(parent), bus_(std::move(bus)) {
  if (!bus_.isConnected()) return;
  auto* watcher = new QDBusServiceWatcher(kWatcherService, bus_, QDBusServiceWatcher::WatchForOwnerChange, this);
  connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
          [this](const QString& /*name*/, const QString& /*oldOwner*/, const QString& newOwner) {
            if (newOwner.isEmpty()) {
              onWatcherVanished();
            } else {
              onWatcherAppeared();
            }
          });
  bus_.connect(kWatcherService, kWatcherPath, kWatcherInterface, QStringLiteral("StatusNotifierHostRegistered"),
               this, SLOT(onHostRegistered()));
  bus_.connect(kWatcherService, kWatcherPath, kWatcherInterface, QStringLiteral("StatusNotifierHostUnregistered"),
               this, SLOT(onHostUnregistered()));

  // The first look is synchronous, with a short limit, so that start-up
  // knows at once whether there is a tray to start in.
  QDBusMessage get = QDBusMessage::createMethodCall(kWatcherService, kWatcherPath,
                                                    QStringLiteral("org.freedesktop.DBus.Properties"),
                                                    QStringLiteral("Get"));
  get << kWatcherInterface << QStringLiteral("IsStatusNotifierHostRegistered");
  const QDBusMessage reply = bus_.call(get, QDBus::Block, kStartupProbeMs);
  if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
    hostAvailable_ = qvariant_cast<QDBusVariant>(reply.arguments().constFirst()).variant().toBool();
  }
}

void StatusNotifierHostWatch::onWatcherAppeared() {
  emit watcherAppeared();
  askWhetherHostIsRegistered();
}

void StatusNotifierHostWatch::onWatcherVanished() { setHostAvailable(false); }

void StatusNotifierHostWatch::onHostRegistered() { setHostAvailable(true); }

void StatusNotifierHostWatch::onHostUnregistered() {
  // Other hosts may remain: ask.
  askWhetherHostIsRegistered();
}

void StatusNotifierHostWatch::askWhetherHostIsRegistered() {
  QDBusMessage get = QDBusMessage::createMethodCall(kWatcherService, kWatcherPath,
                                                    QStringLiteral("org.freedesktop.DBus.Properties"),
                                                    QStringLiteral("Get"));
  get << kWatcherInterface << QStringLiteral("IsStatusNotifierHostRegistered");
  auto* pending = new QDBusPendingCallWatcher(bus_.asyncCall(get), this);
  connect(pending, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
    const QDBusPendingReply<QDBusVariant> reply = *call;
    setHostAvailable(!reply.isError() && reply.value().variant().toBool());
    call->deleteLater();
  });
}

void StatusNotifierHostWatch::setHostAvailable(bool available) {
  if (available == hostAvailable_) return;
  hostAvailable_ = available;
  emit hostAvailableChanged(available);
}

#include "status_notifier_item.moc"
