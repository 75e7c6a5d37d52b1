// The main window: the address update as the user sees it, the tray, and the
// settings at start-up, on Qt's offscreen platform.
#include <QCheckBox>
#include <QFile>
#include <QFontDatabase>
#include <QFontInfo>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QStatusBar>
#include <QStyle>
#include <QTemporaryDir>
#include <QTest>
#include <sched.h>

#include <chrono>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "app/Unit1.h"
#include "app/guarded_application.h"
#include "app/message_timer.h"
#include "app/tray/tray_icon.h"
#include "app/widgets/error_box.h"
#include "app/widgets/shadow_label.h"
#include "app/widgets/spin_edit.h"
#include "tests/app/hand_clock.h"
#include "tests/app/tray/stand_in_trays.h"
#include "tests/app/wait_for.h"
#include "update/activation.h"

namespace {

using namespace std::chrono_literals;

// Stands in for the service: answers with a scripted reply or fails, and
// records what it was asked.
struct FakeService {
  std::optional<std::string> reply;  // nothing: the exchange fails
  bool failWithOtherError = false;
  std::vector<std::string> formLines;
  std::string lastAddress;

  tollimar::Exchange exchange() {
    return [this](const std::string& address, const std::string& formLine) {
      lastAddress = address;
      formLines.push_back(formLine);
      if (failWithOtherError) throw std::runtime_error("something else broke");
      if (!reply) throw tollimar::EActivationFailed("connection refused");
      return *reply;
    };
  }
};

struct ShownError {
  QString caption;
  QString text;
};

const QString kAddressSet = QStringLiteral("Адресу встановлено");
const QString kNoConnection = QStringLiteral("Відсутній зв’язок");
// Runs ip(8) with commands, one a line as `ip -batch` takes them.
bool RunIp(const char* commands) {
  FILE* ip = ::popen("ip -batch - 2>&1", "w");
  if (ip == nullptr) return false;
  std::fputs(commands, ip);
  return ::pclose(ip) == 0;
}

// Set for a copy of the test program that is to see only this font family.
constexpr char kOnlyFamilyVariable[] = "TOLLIMAR_TEST_ONLY_FAMILY";

}  // namespace

class TestForm : public QObject {
  Q_OBJECT

 private:
  FakeService service_;
  std::vector<ShownError> errors_;
  QTemporaryDir dir_;
  std::unique_ptr<StandInTrays> trays_;

  FormEnvironment environment() {
    FormEnvironment env;
    env.activationAddress = "http://service.test/activate.php";
    env.settingsPath = settingsPath().toStdString();
    env.exchange = service_.exchange();
    env.trays = trays_.get();  // a desktop with a tray, unless a test says otherwise
    env.trayTiming.minimiseSettle = 50ms;  // rather than waiting out the program's
    return env;
  }
  // The same, with every timed part of the window on clock.
  FormEnvironment environment(HandClock& clock) {
    FormEnvironment env = environment();
    env.now = clock.now();
    env.wakeTimers = clock.wakeTimers();
    return env;
  }
  QString settingsPath() const { return dir_.filePath(QStringLiteral("tollimar.cfg")); }
  // Runs this test's row for family in a copy of this program that sees no
  // other family: a fontconfig configuration of the system's, with every
  // face rejected but those that match.
  void checkCaptionsInAnotherProcess(const QString& family, const QString& match) {
    if (!QFontDatabase::families().contains(family)) {
      QSKIP(qPrintable(family + QStringLiteral(" is not installed")));
    }
    QTemporaryDir fontDir;
    QVERIFY(fontDir.isValid());
    QFile config(fontDir.filePath(QStringLiteral("fonts.conf")));
    QVERIFY(config.open(QIODevice::WriteOnly));
    const QString system = qEnvironmentVariable("FONTCONFIG_FILE", QStringLiteral("/etc/fonts/fonts.conf"));
    config.write(QStringLiteral("<?xml version=\"1.0\"?>\n"
                                "<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n"
                                "<fontconfig>\n"
                                "  <include ignore_missing=\"yes\">%1</include>\n"
                                "  <selectfont>\n"
                                "    <rejectfont><pattern/></rejectfont>\n"
                                "    <acceptfont><pattern>%2</pattern></acceptfont>\n"
                                "  </selectfont>\n"
                                "</fontconfig>\n")
                     .arg(system.toHtmlEscaped(), match)
                     .toUtf8());
    config.close();

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("FONTCONFIG_FILE"), config.fileName());
    env.insert(QString::fromLatin1(kOnlyFamilyVariable), family);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("%1:%2").arg(QLatin1String(QTest::currentTestFunction()),
                                             QLatin1String(QTest::currentDataTag()))});
    // Bounded only against a hang; the run takes a second or two.
    QVERIFY(child.waitForFinished(120000));
    const QByteArray output = child.readAll();
    QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, output.constData());
  }

  void writeSettings(const QByteArray& bytes) {
    QFile file(settingsPath());
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
  }

 private slots:
  void initTestCase() {
    QVERIFY(dir_.isValid());
    SetErrorBoxPresenter([this](const QString& caption, const QString& text) {
      errors_.push_back({caption, text});
    });
  }
  void init() {
    trays_ = std::make_unique<StandInTrays>(TrayKind::kXEmbed);
    service_ = FakeService{};
    errors_.clear();
    QFile::remove(settingsPath());
  }

  void startsWithDesignState() {
    TForm1 form(environment());
    QCOMPARE(form.RxTrayIcon1->hint(), QStringLiteral("Запуск"));
    QCOMPARE(form.RxTrayIcon1->imageIndex(), 0);
    QVERIFY(!form.RxTrayIcon1->isActive());
    QCOMPARE(form.Edit3->text(), QString());
    QCOMPARE(form.RxSpinEdit1->text(), QStringLiteral("60"));
    QVERIFY(!form.CheckBox1->isChecked() && !form.CheckBox2->isChecked() && !form.CheckBox3->isChecked());
    QVERIFY(!form.Timer1->isActive());
    QVERIFY(form.showAtStart());
    QVERIFY(service_.formLines.empty());
    QVERIFY(errors_.empty());
  }

  void updateShowsOutcome_data() {
    QTest::addColumn<std::optional<std::string>>("reply");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("tip");
    QTest::addColumn<int>("image");
    using Reply = std::optional<std::string>;
    const QString longReply = QString(70, QLatin1Char('x'));
    QTest::newRow("empty reply") << Reply("") << kAddressSet << kAddressSet << 0;
    QTest::newRow("lone line feed") << Reply("\n") << kAddressSet << kAddressSet << 0;
    QTest::newRow("message") << Reply("OK") << "OK" << "OK" << 1;
    QTest::newRow("CR LF is a message") << Reply("\r\n") << "\r\n" << "\r\n" << 1;
    QTest::newRow("a blank is a message") << Reply(" ") << " " << " " << 1;
    QTest::newRow("two line feeds") << Reply("\n\n") << "\n\n" << "\n\n" << 1;
    QTest::newRow("code page 1251 text") << Reply("\xCD\xE5\xE2\xB3\xF0\xED\xE8\xE9 \xEA\xEE\xE4")
                                         << QStringLiteral("Невірний код") << QStringLiteral("Невірний код") << 1;
    QTest::newRow("long reply: tip cut to 63") << Reply(std::string(70, 'x')) << longReply << longReply.left(63) << 1;
    QTest::newRow("bar ends the tip") << Reply("first|second") << "first|second" << "first" << 1;
    QTest::newRow("markup stays text") << Reply("<b>bold</b>") << "<b>bold</b>" << "<b>bold</b>" << 1;
    QTest::newRow("exchange failed") << Reply() << kNoConnection << kNoConnection << 1;
  }
  void updateShowsOutcome() {
    QFETCH(std::optional<std::string>, reply);
    QFETCH(QString, status);
    QFETCH(QString, tip);
    QFETCH(int, image);
    service_.reply = reply;
    TForm1 form(environment());
    QTest::mouseClick(form.BitBtn1, Qt::LeftButton);
    QCOMPARE(form.StatusBar1->currentMessage(), status);
    QCOMPARE(form.RxTrayIcon1->hint(), status);
    QCOMPARE(form.RxTrayIcon1->tip(), tip);
    QCOMPARE(form.RxTrayIcon1->imageIndex(), image);
    QVERIFY(errors_.empty());
  }

  // The tray host may render markup in a tip: a reply's markup reaches it
  // escaped, a plain text as it is.
  void trayTipIsNeverMarkup_data() {
    QTest::addColumn<QString>("reply");
    QTest::addColumn<bool>("sentAsIs");
    QTest::newRow("plain") << "Wrong code" << true;
    QTest::newRow("markup") << "<b>bold</b><img src=x>" << false;
  }
  void trayTipIsNeverMarkup() {
    QFETCH(QString, reply);
    QFETCH(bool, sentAsIs);
    service_.reply = reply.toStdString();
    TForm1 form(environment());
    form.BitBtn1Click(nullptr);
    const QString sent = form.RxTrayIcon1->xembedTip();
    if (sentAsIs) {
      QCOMPARE(sent, reply);
    } else {
      QVERIFY2(!sent.contains(QStringLiteral("<b>")) && !sent.contains(QStringLiteral("<img")), qPrintable(sent));
      QVERIFY2(sent.contains(QStringLiteral("&lt;b&gt;bold&lt;/b&gt;")), qPrintable(sent));
    }
  }

  // A reply of a megabyte still shows in the status line without slowing
  // every repaint: the line holds its start, the tray tip its first 63.
  void hugeReplyShowsItsStart() {
    service_.reply = std::string(1 << 20, 'y');
    TForm1 form(environment());
    form.BitBtn1Click(nullptr);
    QCOMPARE(form.StatusBar1->currentMessage(), QString(1024, QLatin1Char('y')));
    QCOMPARE(form.RxTrayIcon1->tip(), QString(63, QLatin1Char('y')));
  }

  // Line breaks or Ctrl-Z in the code would split its line in the settings
  // file; the field refuses them, and takes every other character.
  void codeFieldRefusesLineBreaks() {
    TForm1 form(environment());
    form.Edit3->insert(QStringLiteral("ab\ncd"));
    QCOMPARE(form.Edit3->text(), QString());
    form.Edit3->insert(QStringLiteral("x\u001Ay"));
    QCOMPARE(form.Edit3->text(), QString());
    form.Edit3->insert(QStringLiteral("ok code=1&2 Жук"));
    QCOMPARE(form.Edit3->text(), QStringLiteral("ok code=1&2 Жук"));
  }

  void anyErrorOfTheExchangeIsNoConnection() {
    service_.failWithOtherError = true;
    TForm1 form(environment());
    form.BitBtn1Click(nullptr);
    QCOMPARE(form.StatusBar1->currentMessage(), kNoConnection);
    QVERIFY(errors_.empty());
  }

  void nextUpdateReplacesTheOutcome() {
    service_.reply = "";
    TForm1 form(environment());
    form.BitBtn1Click(nullptr);
    QCOMPARE(form.RxTrayIcon1->imageIndex(), 0);
    service_.reply.reset();
    form.BitBtn1Click(nullptr);
    QCOMPARE(form.StatusBar1->currentMessage(), kNoConnection);
    QCOMPARE(form.RxTrayIcon1->imageIndex(), 1);
    service_.reply = "\n";
    form.BitBtn1Click(nullptr);
    QCOMPARE(form.StatusBar1->currentMessage(), kAddressSet);
    QCOMPARE(form.RxTrayIcon1->imageIndex(), 0);
  }

  void formLineCarriesTheTrimmedCode_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QByteArray>("formLine");
    QTest::newRow("plain") << "ABC123" << QByteArray("dmn=ABC123");
    QTest::newRow("empty") << "" << QByteArray("dmn=");
    QTest::newRow("blanks around, kept inside") << "  a b \t" << QByteArray("dmn=a b");
    QTest::newRow("control characters around") << "\x01\x1f" "code" "\x7f" << QByteArray("dmn=code\x7f");
    QTest::newRow("Cyrillic in code page 1251") << QStringLiteral("Жук") << QByteArray("dmn=\xC6\xF3\xEA");
    QTest::newRow("not in the code page") << QStringLiteral("a\u4E2Db") << QByteArray("dmn=a?b");
  }
  void formLineCarriesTheTrimmedCode() {
    QFETCH(QString, typed);
    QFETCH(QByteArray, formLine);
    service_.reply = "";
    TForm1 form(environment());
    form.Edit3->setText(typed);
    QTest::mouseClick(form.BitBtn1, Qt::LeftButton);
    QCOMPARE(service_.formLines.size(), std::size_t{1});
    QCOMPARE(QByteArray::fromStdString(service_.formLines[0]), formLine);
    QCOMPARE(service_.lastAddress, std::string("http://service.test/activate.php"));
  }

  void codeFieldShowsStars() {
    TForm1 form(environment());
    form.Edit3->setText(QStringLiteral("secret"));
    QCOMPARE(form.Edit3->displayText(), QStringLiteral("******"));
  }

  void timerTickRunsTheUpdate() {
    service_.reply = "OK";
    TForm1 form(environment());
    emit form.Timer1->tick();
    QCOMPARE(service_.formLines.size(), std::size_t{1});
    QCOMPARE(form.StatusBar1->currentMessage(), QStringLiteral("OK"));
  }

  // With the timer box checked, a change of the network runs one update
  // (shown as a tick's is); with it clear, none. In a network namespace of
  // the test's own (root needed), with a veth pair and documentation
  // addresses, with the program's own quiet time and update gap, on a clock the
  // test moves: the kernel's notices are real, the waits are not. The
  // decision's rules are tested in tests/update.
  void networkChangeRunsTheUpdate() {
    if (std::system("ip -V >/dev/null 2>&1") != 0) QSKIP("ip(8) missing (Debian package iproute2)");
    if (::unshare(CLONE_NEWNET) != 0) QSKIP("no network namespace of our own (root needed)");
    QVERIFY(RunIp("link set lo up\nlink add a0 type veth peer name a1\nlink set a0 up\nlink set a1 up\n"
                  "address add 192.0.2.10/24 dev a0\n"));
    service_.reply = "";
    HandClock clock;
    FormEnvironment env = environment(clock);
    const tollimar::NetworkFollow::Timing timing = env.networkTiming;
    TForm1 form(env);
    // The kernel has sent its notices by the time ip(8) ends: they are read
    // first, and then the time passes.
    auto pass = [&clock](std::chrono::milliseconds length) {
      QCoreApplication::processEvents();
      clock.run(length);
    };
    QVERIFY(RunIp("route add default via 192.0.2.1 dev a0\n"));
    pass(2 * timing.quietTime);
    QCOMPARE(service_.formLines.size(), std::size_t{0});

    // Checking the box takes the network as it is: no update for it.
    form.CheckBox3->setChecked(true);
    pass(2 * timing.quietTime);
    QCOMPARE(service_.formLines.size(), std::size_t{0});
    QVERIFY(RunIp("route replace default via 192.0.2.2 dev a0\n"));
    pass(timing.quietTime - std::chrono::milliseconds{1});
    QCOMPARE(service_.formLines.size(), std::size_t{0});  // not before the route notices have been quiet
    pass(std::chrono::milliseconds{1});
    QCOMPARE(service_.formLines.size(), std::size_t{1});
    QCOMPARE(form.StatusBar1->currentMessage(), kAddressSet);
    QCOMPARE(form.RxTrayIcon1->hint(), kAddressSet);
    QCOMPARE(form.RxTrayIcon1->imageIndex(), 0);

    // The route goes, and comes back after the update gap: one more.
    QVERIFY(RunIp("link set a0 down\n"));
    pass(timing.updateGap);
    QVERIFY(RunIp("link set a0 up\nroute add default via 192.0.2.2 dev a0\n"));
    pass(timing.quietTime);
    QCOMPARE(service_.formLines.size(), std::size_t{2});
    pass(2 * timing.updateGap);
    QCOMPARE(service_.formLines.size(), std::size_t{2});

    form.CheckBox3->setChecked(false);
    QVERIFY(RunIp("route replace default via 192.0.2.3 dev a0\n"));
    pass(2 * timing.updateGap);
    QCOMPARE(service_.formLines.size(), std::size_t{2});
  }

  void hideAndRestore() {
    TForm1 form(environment());
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    form.Edit3->setText(QStringLiteral("kept"));
    const QPoint place = form.pos();

    QTest::mouseClick(form.BitBtn4, Qt::LeftButton);
    QVERIFY(!form.isVisible());
    QVERIFY(form.RxTrayIcon1->isActive());

    // An update while hidden changes the tray's tip and image.
    service_.reply.reset();
    form.BitBtn1Click(nullptr);
    QCOMPARE(form.RxTrayIcon1->tip(), kNoConnection);
    QCOMPARE(form.RxTrayIcon1->imageIndex(), 1);

    // Single, right and middle clicks do nothing.
    for (auto reason : {QSystemTrayIcon::Trigger, QSystemTrayIcon::Context, QSystemTrayIcon::MiddleClick}) {
      form.RxTrayIcon1->handleActivation(reason);
      QVERIFY(!form.isVisible());
    }

    form.RxTrayIcon1->handleActivation(QSystemTrayIcon::DoubleClick);
    QVERIFY(form.isVisible());
    QVERIFY(!form.RxTrayIcon1->isActive());
    QCOMPARE(form.Edit3->text(), QStringLiteral("kept"));
    QCOMPARE(form.pos(), place);
  }

  // A second start brings the window forward: out of the tray as a double
  // click does, with the tray host's activation token; from the screen,
  // without asking the tray for one.
  void bringForwardFromTrayAndScreen() {
    TForm1 form(environment());
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    form.bringForward();
    QVERIFY(form.isVisible());
    QCOMPARE(trays_->tokensTaken(), 0);

    QTest::mouseClick(form.BitBtn4, Qt::LeftButton);
    QVERIFY(!form.isVisible());
    QCOMPARE(trays_->placed(), TrayKind::kXEmbed);
    form.bringForward();
    QVERIFY(form.isVisible());
    QVERIFY(!form.RxTrayIcon1->isActive());
    QCOMPARE(trays_->placed(), TrayKind::kNone);
    QCOMPARE(trays_->tokensTaken(), 1);
  }

  void trayDoubleClickReportedEitherWay_data() {
    using R = QSystemTrayIcon::ActivationReason;
    QTest::addColumn<std::vector<R>>("activations");
    QTest::addColumn<int>("restores");
    // The XEmbed tray reports Trigger for each press, then DoubleClick.
    QTest::newRow("xembed double click") << std::vector<R>{R::Trigger, R::Trigger, R::DoubleClick} << 1;
    QTest::newRow("two xembed double clicks")
        << std::vector<R>{R::Trigger, R::Trigger, R::DoubleClick, R::Trigger, R::Trigger, R::DoubleClick} << 2;
    QTest::newRow("double click alone") << std::vector<R>{R::DoubleClick} << 1;
    // StatusNotifierItem hosts report two Triggers.
    QTest::newRow("two quick triggers") << std::vector<R>{R::Trigger, R::Trigger} << 1;
    QTest::newRow("three quick triggers") << std::vector<R>{R::Trigger, R::Trigger, R::Trigger} << 1;
    QTest::newRow("one trigger") << std::vector<R>{R::Trigger} << 0;
    QTest::newRow("right clicks") << std::vector<R>{R::Context, R::Context} << 0;
  }
  void trayDoubleClickReportedEitherWay() {
    QFETCH(std::vector<QSystemTrayIcon::ActivationReason>, activations);
    QFETCH(int, restores);
    TrayIcon tray({QIcon(), QIcon()}, trays_.get());
    tray.setWantedBy([] { return true; });
    QSignalSpy spy(&tray, &TrayIcon::doubleClicked);
    for (auto reason : activations) tray.handleActivation(reason);
    QCOMPARE(spy.count(), restores);
  }

  // A panel sends Activate two or three times for one double click; the
  // first two restore, and what comes after finds the icon gone.
  void panelActivationsRestoreOnce() {
    TForm1 form(environment());
    QSignalSpy spy(form.RxTrayIcon1, &TrayIcon::doubleClicked);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QTest::mouseClick(form.BitBtn4, Qt::LeftButton);
    QVERIFY(!form.isVisible());
    for (int i = 0; i < 3; ++i) form.RxTrayIcon1->handleActivation(QSystemTrayIcon::Trigger);
    QVERIFY(form.isVisible());
    QCOMPARE(spy.count(), 1);
  }

  // Without a tray, Hide and a minimise leave the window minimised with its
  // taskbar entry, so the program can always be reached; a tray that comes
  // later takes it in as Hide would.
  void withoutATrayTheWindowStaysReachable_data() {
    QTest::addColumn<bool>("byHideButton");
    QTest::newRow("Hide") << true;
    QTest::newRow("minimise") << false;
  }
  void withoutATrayTheWindowStaysReachable() {
    QFETCH(bool, byHideButton);
    FormEnvironment env = environment();
    trays_->setKind(TrayKind::kNone);
    TForm1 form(env);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    if (byHideButton) {
      QTest::mouseClick(form.BitBtn4, Qt::LeftButton);
    } else {
      form.setWindowState(Qt::WindowMinimized);
    }
    TRY_VERIFY(form.trayState().waitingForTray());  // a minimise counts once it has stood
    QVERIFY(form.isVisible());
    QVERIFY(form.isMinimized());
    QVERIFY(!form.RxTrayIcon1->isActive());

    trays_->setKind(TrayKind::kStatusNotifier);
    QVERIFY(!form.isVisible());
    QVERIFY(form.RxTrayIcon1->isActive());
    form.RxTrayIcon1->handleActivation(QSystemTrayIcon::Trigger);
    form.RxTrayIcon1->handleActivation(QSystemTrayIcon::Trigger);
    QVERIFY(form.isVisible());
    QVERIFY(!form.isMinimized());
    QVERIFY(!form.RxTrayIcon1->isActive());
  }

  void startMinimisedWithoutATrayStartsMinimised() {
    writeSettings("option=100\r\n");
    FormEnvironment env = environment();
    trays_->setKind(TrayKind::kNone);
    TForm1 form(env);
    QVERIFY(form.showAtStart());
    QVERIFY(form.isMinimized());
    QVERIFY(!form.RxTrayIcon1->isActive());
  }

  // A tray that goes away while it holds the icon (and does not come back
  // within a short grace) gives the window back, minimised; when a tray
  // comes again, the window goes into it.
  void aTrayThatGoesAwayGivesTheWindowBack() {
    HandClock clock;
    FormEnvironment env = environment(clock);
    TForm1 form(env);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QTest::mouseClick(form.BitBtn4, Qt::LeftButton);
    QVERIFY(form.RxTrayIcon1->isActive());

    trays_->setKind(TrayKind::kNone);
    clock.run(env.trayTiming.lossGrace - 1ms);
    QVERIFY(!form.isVisible());  // the grace is not over
    clock.run(1ms);
    TRY_VERIFY(form.isVisible());
    QVERIFY(form.isMinimized());
    QVERIFY(!form.RxTrayIcon1->isActive());

    trays_->setKind(TrayKind::kXEmbed);
    QVERIFY(!form.isVisible());
    QVERIFY(form.RxTrayIcon1->isActive());
  }

  // A wait that ends while the tray's news is still on its way (the
  // window's thread was held up) is judged after that news: a tray that
  // came back meanwhile keeps the window.
  void aWaitIsJudgedAfterTheNewsOnItsWay() {
    HandClock clock;
    FormEnvironment env = environment(clock);
    TForm1 form(env);
    QTest::mouseClick(form.BitBtn4, Qt::LeftButton);
    QVERIFY(form.trayState().inTray());

    trays_->holdAnswers();
    trays_->setKind(TrayKind::kNone);
    clock.run(env.trayTiming.lossGrace);
    QVERIFY(trays_->waitingForAnswers() > 0);  // the grace is over
    QVERIFY(!form.isVisible());
    trays_->setKind(TrayKind::kXEmbed);  // the news that was on its way
    trays_->releaseAnswers();
    QVERIFY(form.trayState().inTray());
    QVERIFY(!form.isVisible());
    QCOMPARE(trays_->placed(), TrayKind::kXEmbed);
  }

  void trayImageOutsideTheListIsAnError() {
    TrayIcon tray({QIcon(), QIcon()}, trays_.get());
    QVERIFY_THROWS_EXCEPTION(std::out_of_range, tray.setImageIndex(2));
    QCOMPARE(tray.imageIndex(), 0);
  }

  void minimiseGoesToTheTray() {
    TForm1 form(environment());
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    form.setWindowState(Qt::WindowMinimized);
    TRY_VERIFY(!form.isVisible());
    QVERIFY(form.RxTrayIcon1->isActive());
    form.RxTrayIcon1DblClick(nullptr);
    QVERIFY(form.isVisible());
    QVERIFY(!form.isMinimized());
    QVERIFY(!form.RxTrayIcon1->isActive());
  }

  // A minimise that the window manager takes back at once is none of the
  // user's (GNOME 48's mutter reports a window it maps as minimised for a
  // moment): the window stays.
  void aMinimiseTakenBackAtOnceLeavesTheWindow() {
    HandClock clock;
    FormEnvironment env = environment(clock);
    TForm1 form(env);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    form.setWindowState(Qt::WindowMinimized);
    form.setWindowState(Qt::WindowNoState);
    QCoreApplication::processEvents();
    clock.run(2 * env.trayTiming.minimiseSettle);
    QCoreApplication::processEvents();
    QVERIFY(form.isVisible());
    QVERIFY(!form.isMinimized());
    QVERIFY(!form.RxTrayIcon1->isActive());
  }

  void quitClosesTheWindow() {
    TForm1 form(environment());
    QSignalSpy closed(&form, &TForm1::closed);
    form.show();
    form.AppEvents1Minimize(nullptr);
    form.RxTrayIcon1DblClick(nullptr);
    QTest::mouseClick(form.BitBtn3, Qt::LeftButton);
    QCOMPARE(closed.count(), 1);
    QVERIFY(!form.isVisible());
    QVERIFY(!form.RxTrayIcon1->isActive());
  }

  void windowKeepsItsSize() {
    TForm1 form(environment());
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    form.resize(500, 300);
    QCOMPARE(form.size(), QSize(345, 120));
    QCOMPARE(form.minimumSize(), form.maximumSize());
  }

  // The design's boxes were drawn for a narrow font: whatever sans-serif
  // face the desktop has, every caption must fit, and no control may cover
  // another. A row with a family runs the check in a copy of this program
  // for which fontconfig holds that family alone.
  void captionsFitAndControlsDoNotOverlap_data() {
    QTest::addColumn<QString>("family");  // empty: the fonts of this machine
    QTest::addColumn<QString>("match");   // the fontconfig pattern elements of its faces
    const QString familyIs = QStringLiteral("<patelt name=\"family\"><string>%1</string></patelt>");
    QTest::newRow("this machine's fonts") << "" << "";
    for (const char* family : {"DejaVu Sans Condensed", "Liberation Sans", "Noto Sans"}) {
      QTest::newRow(family) << family << familyIs.arg(QLatin1String(family));
    }
    // fonts-dejavu-core without fonts-dejavu-extra: the same family without
    // its condensed faces. The width is given as a number (100, fontconfig's
    // normal width): fontconfig 2.15 does not read the constant "normal",
    // which also names a weight, as a width here, and the pattern then
    // matched no face at all.
    QTest::newRow("DejaVu Sans") << "DejaVu Sans"
                                 << familyIs.arg(QLatin1String("DejaVu Sans")) +
                                        QStringLiteral("<patelt name=\"width\"><int>100</int></patelt>");
  }
  void captionsFitAndControlsDoNotOverlap() {
    QFETCH(QString, family);
    QFETCH(QString, match);
    if (!family.isEmpty() && qEnvironmentVariable(kOnlyFamilyVariable) != family) {
      checkCaptionsInAnotherProcess(family, match);
      return;
    }
    TForm1 form(environment());
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    if (!family.isEmpty()) QCOMPARE(QFontInfo(form.font()).family(), family);
    for (QCheckBox* box : {form.CheckBox1, form.CheckBox2, form.CheckBox3}) {
      QVERIFY2(box->sizeHint().width() <= box->width(), qPrintable(box->objectName()));
      QVERIFY2(box->geometry().right() < form.width(), qPrintable(box->objectName()));
      // The box's square, the gap after it, and the text.
      const QStyle* style = box->style();
      const int needed = style->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, box) +
                         style->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, box) +
                         box->fontMetrics().horizontalAdvance(box->text());
      QVERIFY2(needed <= box->width(), qPrintable(box->objectName()));
    }
    for (QWidget* label : {static_cast<QWidget*>(form.RxLabel1), static_cast<QWidget*>(form.RxLabel3)}) {
      QVERIFY2(label->sizeHint().width() <= label->width(), qPrintable(label->objectName()));
      const int needed = label->fontMetrics().horizontalAdvance(static_cast<ShadowLabel*>(label)->text());
      QVERIFY2(needed <= label->contentsRect().width(), qPrintable(label->objectName()));
    }
    for (QPushButton* button : {form.BitBtn1, form.BitBtn2, form.BitBtn3, form.BitBtn4}) {
      const int content = button->iconSize().width() + 4 + button->fontMetrics().horizontalAdvance(button->text());
      QVERIFY2(content + 8 <= button->width(), qPrintable(button->objectName()));
    }
    QVERIFY2(form.rect().contains(form.StatusBar1->geometry()), "the status line reaches outside the window");
    const QList<QWidget*> controls = {form.CheckBox1, form.CheckBox2, form.CheckBox3, form.RxLabel1,
                                      form.RxLabel3,  form.Edit3,     form.BitBtn1,   form.BitBtn2,
                                      form.BitBtn3,   form.BitBtn4,   form.StatusBar1};
    for (QWidget* a : controls) {
      for (QWidget* b : controls) {
        if (a != b) QVERIFY2(!a->geometry().intersects(b->geometry()), qPrintable(a->objectName() + " / " + b->objectName()));
      }
    }
  }

  void tabOrderFollowsTheDesign() {
    TForm1 form(environment());
    form.show();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    const QList<QWidget*> expected = {form.BitBtn1, form.Edit3,   form.BitBtn2,     form.CheckBox1, form.CheckBox2,
                                      form.BitBtn3, form.BitBtn4, form.RxSpinEdit1, form.CheckBox3, form.BitBtn1};
    form.BitBtn1->setFocus();
    for (QWidget* next : expected) {
      QWidget* focused = QApplication::focusWidget();
      QVERIFY2(focused == next || next->focusProxy() == focused,
               qPrintable(next->objectName() + " expected, got " + (focused ? focused->objectName() : "none")));
      QTest::keyClick(focused, Qt::Key_Tab);
    }
  }

  // An error escaping a click handler ends in the box, and the program goes on.
  void errorInAHandlerShowsTheBox() {
    FormEnvironment env = environment();
    env.settingsPath = dir_.filePath(QStringLiteral("no/such/dir/tollimar.cfg")).toStdString();
    TForm1 form(env);
    form.show();
    QTest::mouseClick(form.BitBtn2, Qt::LeftButton);
    QCOMPARE(errors_.size(), std::size_t{1});
    QCOMPARE(errors_[0].caption, QStringLiteral("Tollimar"));
    QVERIFY2(errors_[0].text.endsWith(QLatin1Char('.')), qPrintable(errors_[0].text));
    service_.reply = "";
    QTest::mouseClick(form.BitBtn1, Qt::LeftButton);
    QCOMPARE(form.StatusBar1->currentMessage(), kAddressSet);
  }

  // --- the settings file at start-up and on Save ---

  void startUpFromSettings_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("minutes");
    QTest::addColumn<QString>("boxes");  // CheckBox1..3 as "0"/"1"
    QTest::addColumn<bool>("shown");
    QTest::addColumn<int>("updates");
    QTest::addColumn<qint64>("timerPeriod");  // -1: stopped
    QTest::addColumn<QString>("error");
    QTest::newRow("in the tray, timer every 15 minutes")
        << QByteArray("domain=ABC123\r\ntime=15\r\noption=101\r\n") << "ABC123" << "15" << "101" << false << 0
        << qint64(15 * 60000) << "";
    QTest::newRow("option=1 starts in the tray") << QByteArray("option=1\n") << "" << "60" << "100" << false << 0
                                                 << qint64(-1) << "";
    QTest::newRow("connect at start") << QByteArray("domain=XYZ\r\noption=010\r\n") << "XYZ" << "60" << "010"
                                      << true << 1 << qint64(-1) << "";
    QTest::newRow("tray and connect") << QByteArray("domain=XYZ\r\noption=110\r\n") << "XYZ" << "60" << "110"
                                      << false << 1 << qint64(-1) << "";
    QTest::newRow("any order") << QByteArray("time=30\noption=001\ndomain=Q\n") << "Q" << "30" << "001" << true
                               << 0 << qint64(30 * 60000) << "";
    QTest::newRow("bad time stops reading") << QByteArray("domain=A\ntime=\noption=111\n") << "A" << "60" << "000"
                                            << true << 0 << qint64(-1) << "'' is not a valid integer value.";
    QTest::newRow("options before a bad time still apply")
        << QByteArray("option=011\ntime=12x\n") << "" << "60" << "011" << true << 0 << qint64(60 * 60000)
        << "'12x' is not a valid integer value.";
    QTest::newRow("code with time and option round-trips")
        << QByteArray("domain=timeoption=111\r\ntime=5\r\noption=000\r\n") << "timeoption=111" << "5" << "000"
        << true << 0 << qint64(-1) << "";
  }
  void startUpFromSettings() {
    QFETCH(QByteArray, file);
    QFETCH(QString, code);
    QFETCH(QString, minutes);
    QFETCH(QString, boxes);
    QFETCH(bool, shown);
    QFETCH(int, updates);
    QFETCH(qint64, timerPeriod);
    QFETCH(QString, error);
    writeSettings(file);
    service_.reply = "";
    TForm1 form(environment());
    QCOMPARE(form.Edit3->text(), code);
    QCOMPARE(form.RxSpinEdit1->text(), minutes);
    const QString actualBoxes = QString::number(form.CheckBox1->isChecked()) +
                                QString::number(form.CheckBox2->isChecked()) +
                                QString::number(form.CheckBox3->isChecked());
    QCOMPARE(actualBoxes, boxes);
    QCOMPARE(form.showAtStart(), shown);
    QCOMPARE(form.RxTrayIcon1->isActive(), !shown);
    QCOMPARE(int(service_.formLines.size()), updates);
    if (updates > 0) QCOMPARE(form.RxTrayIcon1->tip(), kAddressSet);
    QCOMPARE(form.Timer1->isActive(), timerPeriod >= 0);
    if (timerPeriod >= 0) QCOMPARE(qint64(form.Timer1->period()), timerPeriod);
    if (error.isEmpty()) {
      QVERIFY(errors_.empty());
    } else {
      QCOMPARE(errors_.size(), std::size_t{1});
      QCOMPARE(errors_[0].text, error);
      QCOMPARE(errors_[0].caption, QStringLiteral("Tollimar"));
    }
  }

  void saveWritesTheControls() {
    TForm1 form(environment());
    form.Edit3->setText(QStringLiteral("  Жук "));
    form.RxSpinEdit1->setText(QStringLiteral("-5"));
    form.CheckBox2->setChecked(true);
    QTest::mouseClick(form.BitBtn2, Qt::LeftButton);
    QVERIFY(errors_.empty());
    QFile file(settingsPath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("domain=\xC6\xF3\xEA\r\ntime=-5\r\noption=010\r\n"));
    QCOMPARE(file.permissions() & ~(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser),
             QFile::Permissions());
  }
};

int main(int argc, char* argv[]) {
  GuardedApplication app(argc, argv);
  QApplication::setApplicationDisplayName(QStringLiteral("Tollimar"));
  TestForm test;
  return QTest::qExec(&test, argc, argv);
}

#include "form_test.moc"
