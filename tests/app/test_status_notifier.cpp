// The tray icon as a StatusNotifierItem, against a stand-in watcher and
// host on a private session bus (the test runs under dbus-run-session): what
// a panel reads from the item, what its clicks do, and a panel that comes,
// goes and restarts.
#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCall>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>
#include <QSignalSpy>
#include <QTest>
#include <memory>

#include "app/error_box.h"
#include "app/pictures.h"
#include "app/status_notifier_item.h"
#include "app/tray_icon.h"

namespace {

const QString kWatcherName = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");

}  // namespace

// The watcher a panel provides: it keeps the items that register and says
// whether a host is there. It runs on a thread of its own, as a panel runs
// in a process of its own, so that it answers while the program waits.
class StandInWatcher : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
  Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
  Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
  Q_PROPERTY(int ProtocolVersion READ protocolVersion)

 public:
  bool hostRegistered() const {
    QMutexLocker lock(&mutex_);
    return hostRegistered_;
  }
  QStringList items() const {
    QMutexLocker lock(&mutex_);
    return items_;
  }
  int protocolVersion() const { return 0; }

  void setHostRegistered(bool registered) {
    {
      QMutexLocker lock(&mutex_);
      hostRegistered_ = registered;
    }
    if (registered) {
      emit StatusNotifierHostRegistered();
    } else {
      emit StatusNotifierHostUnregistered();
    }
  }

 public slots:
  void RegisterStatusNotifierItem(const QString& service) {
    {
      QMutexLocker lock(&mutex_);
      items_.append(service);
    }
    emit StatusNotifierItemRegistered(service);
  }
  void RegisterStatusNotifierHost(const QString& /*service*/) { setHostRegistered(true); }

 signals:
  void StatusNotifierItemRegistered(const QString& service);
  void StatusNotifierItemUnregistered(const QString& service);
  void StatusNotifierHostRegistered();
  void StatusNotifierHostUnregistered();

 private:
  mutable QMutex mutex_;
  bool hostRegistered_ = false;
  QStringList items_;
};

class TestStatusNotifier : public QObject {
  Q_OBJECT

 private:
  // The panel's own connection, apart from the program's.
  QDBusConnection panel_ = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("panel"));
  QThread panelThread_;
  std::unique_ptr<StandInWatcher> watcher_;

  // Runs what the panel does on the panel's own thread.
  template <typename Action>
  void onPanelThread(Action action) {
    QMetaObject::invokeMethod(watcher_.get(), action, Qt::BlockingQueuedConnection);
  }

  void startPanel(bool withHost) {
    watcher_ = std::make_unique<StandInWatcher>();
    watcher_->moveToThread(&panelThread_);
    bool registered = false;
    onPanelThread([&] {
      registered = panel_.registerObject(kWatcherPath, watcher_.get(),
                                         QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals |
                                             QDBusConnection::ExportAllProperties) &&
                   panel_.registerService(kWatcherName);
    });
    QVERIFY(registered);
    if (withHost) setHostRegistered(true);
  }

  void setHostRegistered(bool registered) {
    onPanelThread([&] { watcher_->setHostRegistered(registered); });
  }

  void stopPanel() {
    if (!watcher_) return;
    onPanelThread([&] {
      panel_.unregisterService(kWatcherName);
      panel_.unregisterObject(kWatcherPath);
    });
    watcher_.reset();
  }

  // Calls the item as a panel does, without blocking the program's side,
  // which runs on this same thread.
  QDBusMessage callItem(const QString& service, const QString& interface, const QString& method,
                        const QVariantList& arguments) {
    QDBusMessage message =
        QDBusMessage::createMethodCall(service, QStringLiteral("/StatusNotifierItem"), interface, method);
    message.setArguments(arguments);
    QDBusPendingCall call = panel_.asyncCall(message, 5000);
    [&] { QTRY_VERIFY_WITH_TIMEOUT(call.isFinished(), 5000); }();
    return call.reply();
  }

  QVariantMap itemProperties(const QString& service) {
    const QDBusMessage reply = callItem(service, QStringLiteral("org.freedesktop.DBus.Properties"),
                                        QStringLiteral("GetAll"), {QStringLiteral("org.kde.StatusNotifierItem")});
    if (reply.type() != QDBusMessage::ReplyMessage) return {};
    return qdbus_cast<QVariantMap>(reply.arguments().constFirst());
  }

  void activate(const QString& service) {
    callItem(service, QStringLiteral("org.kde.StatusNotifierItem"), QStringLiteral("Activate"), {0, 0});
  }

  bool nameHasOwner(const QString& name) { return panel_.interface()->isServiceRegistered(name).value(); }

  static std::vector<QIcon> images() {
    return {Picture(QStringLiteral("tray-normal")), Picture(QStringLiteral("tray-failure"))};
  }

 private slots:
  void initTestCase() {
    if (!QDBusConnection::sessionBus().isConnected()) QSKIP("needs a session bus (run under dbus-run-session)");
    QVERIFY(panel_.isConnected());
    panelThread_.start();
  }

  void cleanup() { stopPanel(); }

  void cleanupTestCase() {
    panelThread_.quit();
    panelThread_.wait();
  }

  void noWatcherIsNoTray() {
    TrayIcon tray(images());
    QCOMPARE(tray.trayKind(), TrayKind::kNone);
  }

  // What a host reads: the protocol's properties, the tip as plain text,
  // the icon, and no menu at all, so that a right click asks for
  // ContextMenu instead of a menu object that is not there.
  void hostReadsTheItem() {
    startPanel(true);
    TrayIcon tray(images());
    QCOMPARE(tray.trayKind(), TrayKind::kStatusNotifier);
    tray.setHint(QStringLiteral("<b>bold</b> & <i>x</i>|rest"));
    tray.setActive(true);
    QTRY_COMPARE(watcher_->items().size(), 1);
    const QString service = watcher_->items().constFirst();
    QCOMPARE(service, tray.statusNotifierItem()->serviceName());

    const QVariantMap properties = itemProperties(service);
    QCOMPARE(properties.value(QStringLiteral("Id")).toString(), QStringLiteral("tollimar"));
    QCOMPARE(properties.value(QStringLiteral("Category")).toString(), QStringLiteral("ApplicationStatus"));
    QCOMPARE(properties.value(QStringLiteral("Status")).toString(), QStringLiteral("Active"));
    QCOMPARE(properties.value(QStringLiteral("ItemIsMenu")).toBool(), false);
    QVERIFY(!properties.contains(QStringLiteral("Menu")));

    SniToolTip toolTip;
    qvariant_cast<QDBusArgument>(properties.value(QStringLiteral("ToolTip"))) >> toolTip;
    QCOMPARE(toolTip.title, QStringLiteral("<b>bold</b> & <i>x</i>"));

    SniPixmaps pixmaps;
    qvariant_cast<QDBusArgument>(properties.value(QStringLiteral("IconPixmap"))) >> pixmaps;
    QVERIFY(!pixmaps.isEmpty());
    for (const SniPixmap& pixmap : pixmaps) {
      QCOMPARE(pixmap.bytes.size(), qsizetype(pixmap.width) * pixmap.height * 4);
    }
  }

  void onlyTwoQuickActivationsRestore() {
    startPanel(true);
    TrayIcon tray(images());
    QSignalSpy restores(&tray, &TrayIcon::doubleClicked);
    connect(&tray, &TrayIcon::doubleClicked, &tray, [&tray] { tray.setActive(false); });
    tray.setActive(true);
    QTRY_COMPARE(watcher_->items().size(), 1);
    const QString service = watcher_->items().constFirst();

    // A right click, a middle click and one left click do nothing; the
    // menu call is answered at once.
    const QDBusMessage menu = callItem(service, QStringLiteral("org.kde.StatusNotifierItem"),
                                       QStringLiteral("ContextMenu"), {0, 0});
    QCOMPARE(menu.type(), QDBusMessage::ReplyMessage);
    callItem(service, QStringLiteral("org.kde.StatusNotifierItem"), QStringLiteral("SecondaryActivate"), {0, 0});
    activate(service);
    QTest::qWait(QApplication::doubleClickInterval() + 100);
    QCOMPARE(restores.count(), 0);

    // A panel's double click: three activations, one restore; the item
    // then leaves the bus.
    activate(service);
    activate(service);
    QCOMPARE(restores.count(), 1);
    activate(service);
    QCOMPARE(restores.count(), 1);
    QTRY_VERIFY(!nameHasOwner(service));
  }

  // A panel that starts after the program, and one that restarts while the
  // icon is shown.
  void panelsThatComeLateOrRestart() {
    TrayIcon tray(images());
    QSignalSpy appeared(&tray, &TrayIcon::trayAppeared);
    QSignalSpy lost(&tray, &TrayIcon::trayLost);
    tray.setWaitingForTray(true);
    QCOMPARE(tray.trayKind(), TrayKind::kNone);

    startPanel(true);
    QTRY_COMPARE(appeared.count(), 1);
    tray.setActive(true);
    QTRY_COMPARE(watcher_->items().size(), 1);

    stopPanel();
    startPanel(true);
    QTRY_COMPARE(watcher_->items().size(), 1);
    QVERIFY(nameHasOwner(watcher_->items().constFirst()));
    QTest::qWait(3000);
    QCOMPARE(lost.count(), 0);

    // The host goes and stays away: the icon is lost.
    setHostRegistered(false);
    QTRY_COMPARE_WITH_TIMEOUT(lost.count(), 1, 10000);
  }
};

int main(int argc, char* argv[]) {
  GuardedApplication app(argc, argv);
  TestStatusNotifier test;
  return QTest::qExec(&test, argc, argv);
}

#include "test_status_notifier.moc"
