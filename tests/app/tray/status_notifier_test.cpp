// The tray icon as a StatusNotifierItem, against a stand-in watcher and
// host on a private session bus (the test runs under dbus-run-session): what
// a panel reads from the item, what its clicks do, and a panel that comes,
// goes and restarts.
#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusContext>
#include <QDBusError>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "app/Unit1.h"
#include "app/guarded_application.h"
#include "app/tray/empty_dbus_menu.h"
#include "app/tray/status_notifier_item.h"
#include "app/tray/tray_icon.h"
#include "app/widgets/pictures.h"
#include "tests/app/wait_for.h"

namespace {

const QString kWatcherName = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");
const QString kGnomeShellName = QStringLiteral("org.gnome.Shell");
const QString kItemInterface = QStringLiteral("org.kde.StatusNotifierItem");
using namespace std::chrono_literals;

// How long a tray may be gone before the icon counts as lost, in the tests
// that wait past it.
constexpr std::chrono::milliseconds kLossGrace = 500ms;

}  // namespace

// The watcher a panel provides: it keeps the items that register and says
// whether a host is there. It runs on a thread of its own, as a panel runs
// in a process of its own, so that it answers while the program waits.
class StandInWatcher : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
  Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
  Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
  Q_PROPERTY(int ProtocolVersion READ protocolVersion)

 public:
  // Puts the watcher at its object path on bus; the caller takes the name.
  bool serveOn(QDBusConnection bus) {
    return bus.registerObject(kWatcherPath, this,
                              QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals |
                                  QDBusConnection::ExportAllProperties);
  }

  bool hostRegistered() const {
    QMutexLocker lock(&mutex_);
    return hostRegistered_;
  }
  QStringList items() const {
    QMutexLocker lock(&mutex_);
    return items_;
  }
  int protocolVersion() const { return 0; }

  // Whether its host reads each item that registers, as real hosts do.
  void setReadsItems(bool reads) {
    QMutexLocker lock(&mutex_);
    readsItems_ = reads;
  }

  // The owner of the connection an item registered from.
  QString lastSender() const {
    QMutexLocker lock(&mutex_);
    return lastSender_;
  }

  // The host drops an item, as GNOME Shell's does with one it dislikes.
  void dropItem(const QString& id) { emit StatusNotifierItemUnregistered(id); }

  // Registrations are held unanswered from here, as by a watcher that is
  // busy or on its way out, until answerHeld.
  void holdRegistrations() {
    QMutexLocker lock(&mutex_);
    holding_ = true;
  }
  int heldRegistrations() const {
    QMutexLocker lock(&mutex_);
    return static_cast<int>(held_.size());
  }
  // Answers the held registrations on bus: taken, or failed.
  void answerHeld(QDBusConnection bus, bool take) {
    QList<QDBusMessage> held;
    {
      QMutexLocker lock(&mutex_);
      holding_ = false;
      held.swap(held_);
    }
    for (const QDBusMessage& call : held) {
      if (take) {
        QMutexLocker lock(&mutex_);
        items_.append(call.arguments().constFirst().toString());
      }
      bus.send(take ? call.createReply() : call.createErrorReply(QDBusError::Failed, QStringLiteral("going away")));
    }
  }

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
  void RegisterStatusNotifierItem(const QString& serviceOrPath) {
    bool reads = false;
    const QString sender = message().service();
    {
      QMutexLocker lock(&mutex_);
      if (holding_) {
        setDelayedReply(true);
        held_.append(message());
        return;
      }
      items_.append(serviceOrPath);
      lastSender_ = sender;
      reads = readsItems_;
    }
    emit StatusNotifierItemRegistered(serviceOrPath);
    if (!reads) return;
    // An item names itself by its service, or by its path on the caller's
    // connection.
    const bool byPath = serviceOrPath.startsWith(QLatin1Char('/'));
    QDBusMessage getAll = QDBusMessage::createMethodCall(
        byPath ? sender : serviceOrPath, byPath ? serviceOrPath : QStringLiteral("/StatusNotifierItem"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("GetAll"));
    getAll << QStringLiteral("org.kde.StatusNotifierItem");
    connection().asyncCall(getAll);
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
  bool readsItems_ = true;
  bool holding_ = false;
  QList<QDBusMessage> held_;
  QString lastSender_;
  QStringList items_;
};

// Counts the times a window is shown.
class ShowCounter : public QObject {
 public:
  ShowCounter(QWidget& window, int& shown) : window_(window), shown_(shown) { window_.installEventFilter(this); }
  ~ShowCounter() override { window_.removeEventFilter(this); }
  bool eventFilter(QObject* /*watched*/, QEvent* event) override {
    if (event->type() == QEvent::Show) ++shown_;
    return false;
  }

 private:
  QWidget& window_;
  int& shown_;
};

// What a host hears of an item's status: the protocol's own signal, on the
// item's interface.
class StatusListener : public QObject {
  Q_OBJECT
 public:
  QStringList statuses;

 public slots:
  void onNewStatus(const QString& status) { statuses.append(status); }
};

class TestStatusNotifier : public QObject {
  Q_OBJECT

 private:
  // The panel's own connection, apart from the program's.
  QDBusConnection panel_ = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("panel"));
  QThread panelThread_;
  QTemporaryDir settingsDir_;
  std::unique_ptr<StandInWatcher> watcher_;
  // A second panel's watcher, which takes the name over from the first's;
  // served from the test's own thread.
  QDBusConnection newPanel_ =
      QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("new panel"));
  std::unique_ptr<StandInWatcher> newPanelWatcher_;

  // Runs what the panel does on the panel's own thread.
  template <typename Action>
  void onPanelThread(Action action) {
    QMetaObject::invokeMethod(watcher_.get(), action, Qt::BlockingQueuedConnection);
  }

  // A panel with its watcher; as GNOME Shell, whose AppIndicator extension
  // is the watcher inside the shell, it also owns the shell's name.
  void startPanel(bool withHost, bool asGnomeShell = false) {
    watcher_ = std::make_unique<StandInWatcher>();
    watcher_->moveToThread(&panelThread_);
    bool registered = false;
    onPanelThread([&] {
      registered = watcher_->serveOn(panel_) && (!asGnomeShell || panel_.registerService(kGnomeShellName)) &&
                   // Another panel's watcher may take the name over, as a
                   // restarting panel's may.
                   panel_.interface()->registerService(kWatcherName, QDBusConnectionInterface::DontQueueService,
                                                       QDBusConnectionInterface::AllowReplacement) ==
                       QDBusConnectionInterface::ServiceRegistered;
    });
    QVERIFY(registered);
    if (withHost) setHostRegistered(true);
  }

  void setHostRegistered(bool registered) {
    onPanelThread([&] { watcher_->setHostRegistered(registered); });
  }

  void stopPanel() {
    if (newPanelWatcher_) {
      newPanel_.unregisterService(kWatcherName);
      newPanel_.unregisterObject(kWatcherPath);
      newPanelWatcher_.reset();
    }
    if (!watcher_) return;
    onPanelThread([&] {
      panel_.unregisterService(kWatcherName);
      panel_.unregisterService(kGnomeShellName);
      panel_.unregisterObject(kWatcherPath);
    });
    watcher_.reset();
  }

  // Calls the item as a panel does, without blocking the program's side,
  // which runs on this same thread.
  QDBusMessage callItem(const QString& service, const QString& interface, const QString& method,
                        const QVariantList& arguments, const QString& path = QStringLiteral("/StatusNotifierItem")) {
    QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
    message.setArguments(arguments);
    QDBusPendingCall call = panel_.asyncCall(message, 5000);
    [&] { TRY_VERIFY_WITHIN(call.isFinished(), 5000); }();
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

  // The icon on the host, as the window's tray state puts it there once the
  // trays have answered; and off it again.
  static void putOnHost(TrayIcon& tray) {
    tray.trays()->watch();
    TRY_VERIFY(tray.trays()->presence().statusNotifierHost);
    tray.setWantedBy([] { return true; });
    tray.countClicksAfresh();
    tray.trays()->place(TrayKind::kStatusNotifier);
  }
  static void takeOff(TrayIcon& tray) {
    tray.setWantedBy([] { return false; });
    tray.countClicksAfresh();
    tray.trays()->place(TrayKind::kNone);
  }

  // The whole window, on the desktop's own trays (this private bus's).
  FormEnvironment formEnvironment(TrayWindowState::Timing timing) {
    FormEnvironment env;
    env.settingsPath = settingsDir_.filePath(QStringLiteral("tollimar.cfg")).toStdString();
    env.trayTiming = timing;
    return env;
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
    tray.trays()->watch();
    TRY_VERIFY(tray.trays()->presence().answered);
    QVERIFY(!tray.trays()->presence().statusNotifierHost);
  }

  // What a host reads: the protocol's properties, the tip as plain text,
  // the icon, and no menu at all, so that a right click asks for
  // ContextMenu instead of a menu object that is not there.
  void hostReadsTheItem() {
    startPanel(true);
    TrayIcon tray(images());
    tray.setHint(QStringLiteral("<b>bold</b> & <i>x</i>|rest"));
    putOnHost(tray);
    TRY_COMPARE(watcher_->items().size(), 1);
    const QString service = watcher_->items().constFirst();
    QCOMPARE(service, tray.statusNotifierItem()->registeredId());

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
    connect(&tray, &TrayIcon::doubleClicked, &tray, [&tray] { takeOff(tray); });
    putOnHost(tray);
    TRY_COMPARE(watcher_->items().size(), 1);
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
    TRY_VERIFY(!nameHasOwner(service));
  }

  // A panel that starts after the program, and one that restarts while the
  // icon is shown.
  void panelsThatComeLateOrRestart() {
    // A short grace: the restart below is over long before it ends.
    TrayWindowState::Timing timing;
    timing.lossGrace = kLossGrace;
    TForm1 form(formEnvironment(timing));
    form.AppEvents1Minimize(nullptr);
    TRY_VERIFY(form.trayState().waitingForTray());  // no tray yet

    startPanel(true);
    TRY_VERIFY(form.trayState().inTray());
    QVERIFY(!form.isVisible());
    TRY_COMPARE(watcher_->items().size(), 1);

    stopPanel();
    startPanel(true);
    TRY_COMPARE(watcher_->items().size(), 1);
    QVERIFY(nameHasOwner(watcher_->items().constFirst()));
    QTest::qWait(static_cast<int>(2 * kLossGrace.count()));  // nothing happens
    QVERIFY(form.trayState().inTray());

    // The host goes and stays away: the icon is lost, the window is back.
    setHostRegistered(false);
    TRY_VERIFY_WITHIN(form.trayState().waitingForTray(), 10000);
    QVERIFY(form.isVisible());
    QVERIFY(form.isMinimized());
  }

  // Nothing the window does waits for the bus: with the panel's answers
  // held back, a Hide at start returns at once and is decided when the
  // answer comes; and once the trays are known, a Hide shows the item and
  // withdraws the window without asking anything.
  void aHideNeverWaitsForTheBus() {
    startPanel(true, true);
    QSemaphore held;
    auto holdPanel = [&] {
      QMetaObject::invokeMethod(watcher_.get(), [&held] { held.acquire(); }, Qt::QueuedConnection);
    };
    holdPanel();
    TForm1 form(formEnvironment({}));
    form.AppEvents1Minimize(nullptr);
    QVERIFY(form.trayState().hidePending());
    QVERIFY(!form.trayState().inTray());
    held.release();
    TRY_VERIFY(form.trayState().inTray());
    TRY_COMPARE(watcher_->items().size(), 1);

    form.RxTrayIcon1DblClick(nullptr);
    holdPanel();
    form.AppEvents1Minimize(nullptr);
    QVERIFY(form.trayState().inTray());
    QVERIFY(!form.isVisible());
    QVERIFY(form.RxTrayIcon1->statusNotifierItem()->isShown());
    QCOMPARE(form.RxTrayIcon1->statusNotifierItem()->hostKind(), SniHostKind::kGnomeShell);
    held.release();
  }

  // A watcher that takes the name over from another (a panel that replaces
  // the one before it) while the item's registration is on its way to the
  // old one: the item registers with the new one, once, whether the old one
  // took the registration or failed it as it went.
  void aWatcherThatTakesTheNameOverGetsTheItem_data() {
    QTest::addColumn<bool>("oldOneTakesIt");
    QTest::newRow("the old watcher takes the registration") << true;
    QTest::newRow("the old watcher fails the registration") << false;
  }
  void aWatcherThatTakesTheNameOverGetsTheItem() {
    QFETCH(bool, oldOneTakesIt);
    startPanel(true);
    onPanelThread([&] { watcher_->holdRegistrations(); });
    TrayIcon tray(images());
    QSignalSpy watcherAnew(tray.trays(), &Trays::hostCameAnew);
    putOnHost(tray);
    TRY_COMPARE(watcher_->heldRegistrations(), 1);

    // The new panel's watcher, on a connection of its own, served from this
    // thread's event loop.
    newPanelWatcher_ = std::make_unique<StandInWatcher>();
    newPanelWatcher_->setHostRegistered(true);
    QVERIFY(newPanelWatcher_->serveOn(newPanel_));
    QCOMPARE(newPanel_.interface()->registerService(kWatcherName, QDBusConnectionInterface::ReplaceExistingService,
                                                    QDBusConnectionInterface::DontAllowReplacement),
             QDBusConnectionInterface::ServiceRegistered);
    // The program has heard of the new owner before the old one answers.
    TRY_COMPARE(watcherAnew.count(), 1);
    onPanelThread([&] { watcher_->answerHeld(panel_, oldOneTakesIt); });

    TRY_COMPARE(newPanelWatcher_->items().size(), 1);
    QCOMPARE(newPanelWatcher_->items().constFirst(), tray.statusNotifierItem()->registeredId());
    QTest::qWait(300);  // and no second registration follows
    QCOMPARE(newPanelWatcher_->items().size(), 1);
  }

  // GNOME Shell's host: the item names an empty menu (or the host drops
  // it), registers by its path (by a name, the host's first news of that
  // name can wipe what it is still reading), lives for the program's whole
  // life, Passive while the window shows, and one Activate restores.
  void gnomeShellHost() {
    startPanel(true, true);
    TrayIcon tray(images());
    QSignalSpy restores(&tray, &TrayIcon::doubleClicked);
    connect(&tray, &TrayIcon::doubleClicked, &tray, [&tray] { takeOff(tray); });
    putOnHost(tray);
    TRY_COMPARE(watcher_->items().size(), 1);
    QCOMPARE(watcher_->items().constFirst(), QStringLiteral("/StatusNotifierItem"));
    const QString program = watcher_->lastSender();
    QCOMPARE(tray.statusNotifierItem()->hostKind(), SniHostKind::kGnomeShell);
    StatusListener listener;
    QVERIFY(panel_.connect(program, QStringLiteral("/StatusNotifierItem"), kItemInterface,
                           QStringLiteral("NewStatus"), &listener, SLOT(onNewStatus(QString))));

    auto properties = [&] {
      const QDBusMessage reply = callItem(program, QStringLiteral("org.freedesktop.DBus.Properties"),
                                          QStringLiteral("GetAll"), {kItemInterface});
      return reply.type() == QDBusMessage::ReplyMessage ? qdbus_cast<QVariantMap>(reply.arguments().constFirst())
                                                        : QVariantMap();
    };
    QVariantMap shown = properties();
    QCOMPARE(shown.value(QStringLiteral("Id")).toString(), QStringLiteral("tollimar"));
    QCOMPARE(shown.value(QStringLiteral("Status")).toString(), QStringLiteral("Active"));
    const QString menuPath = qvariant_cast<QDBusObjectPath>(shown.value(QStringLiteral("Menu"))).path();
    QVERIFY(!menuPath.isEmpty());
    QVERIFY(menuPath != QStringLiteral("/NO_DBUSMENU"));

    // The menu is there, and it has no entries.
    const QDBusMessage layout = callItem(program, QStringLiteral("com.canonical.dbusmenu"),
                                         QStringLiteral("GetLayout"), {0, -1, QStringList()}, menuPath);
    QCOMPARE(layout.type(), QDBusMessage::ReplyMessage);
    QCOMPARE(layout.signature(), QStringLiteral("u(ia{sv}av)"));
    DBusMenuLayoutItem root;
    qvariant_cast<QDBusArgument>(layout.arguments().at(1)) >> root;
    QCOMPARE(root.id, 0);
    QVERIFY(root.children.isEmpty());

    // Middle and right clicks do nothing; the one Activate of a double
    // click restores, and the item stays, Passive.
    for (const QString& method : {QStringLiteral("SecondaryActivate"), QStringLiteral("ContextMenu")}) {
      QCOMPARE(callItem(program, kItemInterface, method, {0, 0}).type(), QDBusMessage::ReplyMessage);
    }
    QCOMPARE(restores.count(), 0);
    callItem(program, kItemInterface, QStringLiteral("Activate"), {0, 0});
    TRY_COMPARE(restores.count(), 1);
    QCOMPARE(properties().value(QStringLiteral("Status")).toString(), QStringLiteral("Passive"));
    TRY_COMPARE(listener.statuses, QStringList{QStringLiteral("Passive")});

    // Hidden again: the same item turns Active, and one Activate restores.
    putOnHost(tray);
    TRY_COMPARE(watcher_->items().size(), 2);
    QCOMPARE(watcher_->lastSender(), program);
    QCOMPARE(properties().value(QStringLiteral("Status")).toString(), QStringLiteral("Active"));
    TRY_COMPARE(listener.statuses, (QStringList{QStringLiteral("Passive"), QStringLiteral("Active")}));
    callItem(program, kItemInterface, QStringLiteral("Activate"), {0, 0});
    TRY_COMPARE(restores.count(), 2);
  }

  // A host that never takes the shown item up, or drops it, is no tray: the
  // icon is lost at once, and a host that comes anew gets it back.
  // GNOME Shell's host that drops the item: the window is back, minimised,
  // and goes in again when a host comes anew.
  void hostThatDropsTheItem() {
    startPanel(true, true);
    TrayWindowState::Timing timing;
    timing.lossGrace = 60s;
    timing.hostConfirm = 300ms;
    TForm1 form(formEnvironment(timing));
    form.AppEvents1Minimize(nullptr);
    TRY_VERIFY(form.trayState().inTray());
    TRY_COMPARE(watcher_->items().size(), 1);
    StatusNotifierItem* item = form.RxTrayIcon1->statusNotifierItem();
    const QString id = item->registeredId();
    QVERIFY(id.endsWith(QStringLiteral("@/StatusNotifierItem")));
    // The host has read it, and keeps it past the 300 ms it had to do so.
    TRY_VERIFY(item->isSeen());
    QTest::qWait(300);
    QVERIFY(form.trayState().inTray());
    onPanelThread([&] { watcher_->dropItem(id); });
    TRY_VERIFY(form.trayState().waitingForTray());
    QCOMPARE(form.RxTrayIcon1->trays()->placed(), TrayKind::kNone);

    setHostRegistered(true);
    TRY_VERIFY(form.trayState().inTray());
    QCOMPARE(form.RxTrayIcon1->trays()->placed(), TrayKind::kStatusNotifier);
  }

  // A host that is slow to read the item (a panel at login, a machine under
  // load): once its time is up the window waits minimised, with the item
  // still registered, and goes into the tray when the host reads it.
  void aHostThatReadsLateStillTakesTheWindowIn() {
    startPanel(true);
    onPanelThread([&] { watcher_->setReadsItems(false); });
    TrayWindowState::Timing timing;
    timing.lossGrace = 60s;
    timing.hostConfirm = 300ms;
    TForm1 form(formEnvironment(timing));
    form.AppEvents1Minimize(nullptr);
    TRY_VERIFY(form.trayState().inTray());
    TRY_COMPARE(watcher_->items().size(), 1);
    const QString service = watcher_->items().constFirst();
    TRY_VERIFY(form.trayState().waitingForTray());
    QVERIFY(form.isVisible());
    QVERIFY(form.isMinimized());
    QCOMPARE(form.RxTrayIcon1->trays()->placed(), TrayKind::kStatusNotifier);
    QVERIFY(nameHasOwner(service));

    // The host reads it now.
    QCOMPARE(itemProperties(service).value(QStringLiteral("Status")).toString(), QStringLiteral("Active"));
    TRY_VERIFY(form.trayState().inTray());
    QVERIFY(!form.isVisible());
    QCOMPARE(form.RxTrayIcon1->trays()->placed(), TrayKind::kStatusNotifier);
  }

  // The window's thread held up (an update may hold it 20 s) past the
  // host's time to read the item, while the host read it: the read is
  // taken before the time is judged, and the window stays in the tray.
  void aReadThatWaitedBehindAHeldUpWindowCounts() {
    startPanel(true);
    onPanelThread([&] { watcher_->setReadsItems(false); });
    TrayWindowState::Timing timing;
    timing.lossGrace = 60s;
    timing.hostConfirm = 300ms;
    TForm1 form(formEnvironment(timing));
    form.AppEvents1Minimize(nullptr);
    TRY_VERIFY(form.trayState().inTray());
    TRY_COMPARE(watcher_->items().size(), 1);
    const QString service = watcher_->items().constFirst();
    int shown = 0;
    ShowCounter counter(form, shown);

    // The panel reads the item while this thread sleeps past the 300 ms.
    QDBusMessage getAll = QDBusMessage::createMethodCall(service, QStringLiteral("/StatusNotifierItem"),
                                                         QStringLiteral("org.freedesktop.DBus.Properties"),
                                                         QStringLiteral("GetAll"));
    getAll << kItemInterface;
    const QDBusPendingCall read = panel_.asyncCall(getAll);
    QThread::msleep(static_cast<unsigned long>(timing.hostConfirm.count()) + 400);
    TRY_VERIFY(read.isFinished());
    TRY_VERIFY(form.RxTrayIcon1->statusNotifierItem()->isSeen());
    QTest::qWait(100);
    QVERIFY(form.trayState().inTray());
    QVERIFY(!form.trayState().waitingForTray());
    QCOMPARE(shown, 0);
  }
};

int main(int argc, char* argv[]) {
  GuardedApplication app(argc, argv);
  TestStatusNotifier test;
  return QTest::qExec(&test, argc, argv);
}

#include "status_notifier_test.moc"
