// What a screen reader is told, on Qt's offscreen platform: the events the
// platform's bridge would send (a recording handler stands where it
// stands), the roles and the value of the controls, and the window's
// announcements of its outcomes.
#include <QAccessible>
#include <QAccessibleInterface>
#include <QLineEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>
#include <private/qguiapplication_p.h>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>

#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "app/Unit1.h"
#include "app/accessibility/accessibility.h"
#include "app/message_timer.h"
#include "app/widgets/spin_edit.h"
#include "tests/app/tray/stand_in_trays.h"
#include "tests/app/wait_for.h"
#include "update/activation.h"

namespace {

// One event as the platform's bridge would have got it.
struct Seen {
  QAccessible::Event type;
  QObject* object;
  QString inserted;
  QString removed;
  QVariant value;
  QString announced;  // an announcement's text, or a shown notification's name
};

std::vector<Seen>& Recorded() {
  static std::vector<Seen> seen;
  return seen;
}

void Record(QAccessibleEvent* event) {
  Seen seen{event->type(), event->object(), {}, {}, {}, {}};
  QAccessibleInterface* iface = event->accessibleInterface();
  if (seen.object == nullptr && iface != nullptr) seen.object = iface->object();
  switch (event->type()) {
    case QAccessible::TextInserted:
      seen.inserted = static_cast<QAccessibleTextInsertEvent*>(event)->textInserted();
      break;
    case QAccessible::TextRemoved:
      seen.removed = static_cast<QAccessibleTextRemoveEvent*>(event)->textRemoved();
      break;
    case QAccessible::TextUpdated:
      seen.inserted = static_cast<QAccessibleTextUpdateEvent*>(event)->textInserted();
      seen.removed = static_cast<QAccessibleTextUpdateEvent*>(event)->textRemoved();
      break;
    case QAccessible::ValueChanged:
      seen.value = static_cast<QAccessibleValueChangeEvent*>(event)->value();
      break;
    case QAccessible::ObjectShow:
      if (iface != nullptr && iface->role() == QAccessible::Notification) seen.announced = iface->text(QAccessible::Name);
      break;
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
    case QAccessible::Announcement:
      seen.announced = static_cast<QAccessibleAnnouncementEvent*>(event)->message();
      break;
#endif
    default:
      break;
  }
  Recorded().push_back(seen);
}

// The text inserted and removed by the text events from object, each joined.
std::pair<QString, QString> TextChanges(const QObject* object) {
  QString inserted;
  QString removed;
  for (const Seen& seen : Recorded()) {
    if (seen.object != object) continue;
    inserted += seen.inserted;
    removed += seen.removed;
  }
  return {inserted, removed};
}

QStringList Announced() {
  QStringList texts;
  for (const Seen& seen : Recorded()) {
    if (!seen.announced.isEmpty()) texts << seen.announced;
  }
  return texts;
}

const QString kAddressSet = QStringLiteral("Адресу встановлено");
const QString kNoConnection = QStringLiteral("Відсутній зв’язок");

}  // namespace

class TestAccessibility : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    // The recorder first: ours hands every event on to the handler before it.
    QAccessible::installUpdateHandler(&Record);
    InstallAccessibility();
    // No screen reader switches it on here.
    QPlatformAccessibility* platform = QGuiApplicationPrivate::platformIntegration()->accessibility();
    if (platform == nullptr) QSKIP("this platform has no accessibility");
    platform->setActive(true);
    QVERIFY(QAccessible::isActive());
  }
  void init() { Recorded().clear(); }

  // The code field's text events carry one star for each character, however
  // the text changes; a field that shows its text hands it on as it is.
  void hiddenTextTravelsAsStars_data() {
    QTest::addColumn<bool>("hidden");
    QTest::addColumn<QString>("before");
    QTest::addColumn<std::function<void(QLineEdit*)>>("change");
    QTest::addColumn<QString>("inserted");
    QTest::addColumn<QString>("removed");
    using Change = std::function<void(QLineEdit*)>;
    const Change type = [](QLineEdit* edit) { QTest::keyClicks(edit, QStringLiteral("SECRET42")); };
    const Change backspace = [](QLineEdit* edit) { QTest::keyClick(edit, Qt::Key_Backspace); };
    const Change del = [](QLineEdit* edit) {
      edit->home(false);
      QTest::keyClick(edit, Qt::Key_Delete);
    };
    const Change replaceSelection = [](QLineEdit* edit) {
      edit->selectAll();
      QTest::keyClicks(edit, QStringLiteral("Z"));
    };
    const Change setText = [](QLineEdit* edit) { edit->setText(QStringLiteral("XY")); };
    const Change clear = [](QLineEdit* edit) { edit->clear(); };
    QTest::newRow("typed") << true << QString() << type << "********" << "";
    QTest::newRow("backspace") << true << "SECRET42" << backspace << "" << "*";
    QTest::newRow("delete") << true << "SECRET42" << del << "" << "*";
    QTest::newRow("selection typed over") << true << "SECRET42" << replaceSelection << "*" << "********";
    QTest::newRow("set from empty") << true << QString() << setText << "**" << "";
    QTest::newRow("set over a code") << true << "SECRET42" << setText << "**" << "********";
    QTest::newRow("cleared") << true << "SECRET42" << clear << "" << "********";
    QTest::newRow("shown text stays") << false << "ABC" << setText << "XY" << "ABC";
    QTest::newRow("shown text typed") << false << QString() << type << "SECRET42" << "";
  }
  void hiddenTextTravelsAsStars() {
    QFETCH(bool, hidden);
    QFETCH(QString, before);
    QFETCH(std::function<void(QLineEdit*)>, change);
    QFETCH(QString, inserted);
    QFETCH(QString, removed);
    QWidget window;
    auto* edit = new QLineEdit(&window);
    if (hidden) edit->setEchoMode(QLineEdit::Password);
    edit->setText(before);
    window.show();
    edit->setFocus();
    Recorded().clear();
    change(edit);
    QCOMPARE(TextChanges(edit), std::make_pair(inserted, removed));
  }

  // Nothing else of the code comes out: not its text, not a character at
  // an offset, not its selection (Qt's line edit hands out none of it).
  void hiddenTextIsNotHandedOut() {
    QWidget window;
    auto* edit = new QLineEdit(&window);
    edit->setEchoMode(QLineEdit::Password);
    edit->setText(QStringLiteral("SECRET42"));
    edit->selectAll();
    window.show();
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(edit);
    QVERIFY(iface != nullptr && iface->textInterface() != nullptr);
    QAccessibleTextInterface* text = iface->textInterface();
    QCOMPARE(iface->role(), QAccessible::EditableText);
    QVERIFY(iface->state().passwordEdit);
    // Eight of one mask character ("*", or from Qt 6.11 on "●"), none of the code's.
    const QString value = iface->text(QAccessible::Value);
    QCOMPARE(value.size(), 8);
    QVERIFY(value == QString(8, value.front()) && !QStringLiteral("SECRET42").contains(value.front()));
    QCOMPARE(text->characterCount(), 8);
    QVERIFY(text->text(0, 8).count(u'S') == 0 && !text->text(0, 8).contains(u'4'));
    int start = 0;
    int end = 0;
    for (const auto boundary : {QAccessible::CharBoundary, QAccessible::WordBoundary, QAccessible::LineBoundary}) {
      QVERIFY(!text->textAtOffset(0, boundary, &start, &end).contains(u'S'));
      QVERIFY(!text->textAfterOffset(0, boundary, &start, &end).contains(u'E'));
      QVERIFY(!text->textBeforeOffset(8, boundary, &start, &end).contains(u'2'));
    }
  }

  // A plain top-level widget is a frame; a plain widget inside one, or a
  // frameless one (the XEmbed tray icon), is not.
  void plainWindowIsAFrame() {
    QWidget window;
    auto* inner = new QWidget(&window);
    QWidget frameless(nullptr, Qt::Window | Qt::FramelessWindowHint);
    QCOMPARE(QAccessible::queryAccessibleInterface(&window)->role(), QAccessible::Window);
    QVERIFY(QAccessible::queryAccessibleInterface(inner)->role() != QAccessible::Window);
    QVERIFY(QAccessible::queryAccessibleInterface(&frameless)->role() != QAccessible::Window);
    TForm1 form(formEnvironment());
    QCOMPARE(QAccessible::queryAccessibleInterface(&form)->role(), QAccessible::Window);
    QCOMPARE(QAccessible::queryAccessibleInterface(&form)->text(QAccessible::Name), QStringLiteral("Tollimar"));
  }

  // The status bar reads as its message, with no size grip in it; a name
  // of its own, when given, wins.
  void statusBarReadsAsItsMessage() {
    QWidget window;
    auto* bar = new QStatusBar(&window);
    bar->setAccessibleDescription(QStringLiteral("Стан"));
    QVERIFY(bar->isSizeGripEnabled());
    window.show();
    bar->showMessage(kAddressSet);
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(bar);
    QCOMPARE(iface->role(), QAccessible::StatusBar);
    QCOMPARE(iface->childCount(), 0);
    QCOMPARE(iface->text(QAccessible::Name), kAddressSet);
    QCOMPARE(iface->text(QAccessible::Description), QStringLiteral("Стан"));
    bar->setAccessibleName(QStringLiteral("named"));
    QCOMPARE(iface->text(QAccessible::Name), QStringLiteral("named"));
  }

  // The interval field is one spin button: its value, its text, its focus,
  // and each step tells the new value.
  void spinFieldIsASpinButton() {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* before = new QPushButton(QStringLiteral("before"));
    auto* field = new WholeNumberSpinEdit;
    layout->addWidget(before);
    layout->addWidget(field);
    field->setText(QStringLiteral("60"));
    field->lineEdit()->setAccessibleName(QStringLiteral("хвилин"));
    window.show();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    before->setFocus();

    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(field);
    QCOMPARE(iface->role(), QAccessible::SpinBox);
    QCOMPARE(iface->text(QAccessible::Name), QStringLiteral("хвилин"));
    QCOMPARE(iface->childCount(), 0);
    QAccessibleValueInterface* value = iface->valueInterface();
    QVERIFY(value != nullptr);
    QCOMPARE(value->currentValue().toInt(), 60);
    QCOMPARE(value->minimumValue().toInt(), std::numeric_limits<int>::min());
    QCOMPARE(value->maximumValue().toInt(), std::numeric_limits<int>::max());
    QCOMPARE(value->minimumStepSize().toInt(), 1);
    QVERIFY(iface->textInterface() != nullptr);
    QCOMPARE(iface->textInterface()->text(0, iface->textInterface()->characterCount()), QStringLiteral("60"));
    QVERIFY(iface->state().editable && !iface->state().focused);

    Recorded().clear();
    field->setFocus();
    QVERIFY(iface->state().focused);
    auto focusedOn = [](QObject* object) {
      return std::any_of(Recorded().begin(), Recorded().end(), [&](const Seen& seen) {
        return seen.type == QAccessible::Focus && seen.object == object;
      });
    };
    QVERIFY(focusedOn(field));
    QVERIFY(!focusedOn(field->lineEdit()));

    Recorded().clear();
    QTest::keyClick(field->lineEdit(), Qt::Key_Up);
    QCOMPARE(field->text(), QStringLiteral("61"));
    std::vector<int> values;
    for (const Seen& seen : Recorded()) {
      if (seen.type == QAccessible::ValueChanged && seen.object == field) values.push_back(seen.value.toInt());
      QVERIFY2(seen.object != field->lineEdit(), "an event came from the edit part, not the field");
    }
    QCOMPARE(values, std::vector<int>{61});
    QCOMPARE(TextChanges(field).first, QStringLiteral("61"));

    value->setCurrentValue(15);
    QCOMPARE(field->text(), QStringLiteral("15"));
  }

  // The window announces the outcome of Connect each time, and another
  // update's only while it is the active window and the text is new;
  // nothing while it is hidden in the tray.
  void formAnnouncesOutcomes() {
    QTemporaryDir dir;
    TForm1 form(formEnvironmentIn(dir));
    form.show();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    struct Step {
      const char* what;
      std::function<void()> run;
      std::optional<std::string> reply;
      QStringList announced;
    };
    const std::vector<Step> steps = {
        {"Connect", [&] { form.BitBtn1->click(); }, "", {kAddressSet}},
        {"Connect again, the same outcome", [&] { form.BitBtn1->click(); }, "", {kAddressSet}},
        {"a tick, the same outcome", [&] { emit form.Timer1->tick(); }, "", {}},
        {"a tick, a new outcome", [&] { emit form.Timer1->tick(); }, std::nullopt, {kNoConnection}},
        {"hidden: a tick with a new outcome", [&] {
           form.hide();
           emit form.Timer1->tick();
         }, "", {}},
        {"hidden: Connect", [&] { form.BitBtn1Click(form.BitBtn1); }, "", {}},
    };
    for (const Step& step : steps) {
      reply_ = step.reply;
      Recorded().clear();
      step.run();
      QVERIFY2(Announced() == step.announced,
               qPrintable(QStringLiteral("%1: announced %2").arg(QLatin1String(step.what), Announced().join(u'|'))));
    }
  }

  // Another window active: a tick with a new outcome is not announced.
  void formInTheBackgroundKeepsQuiet() {
    QTemporaryDir dir;
    TForm1 form(formEnvironmentIn(dir));
    form.show();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    QWidget other;
    other.show();
    other.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&other));
    reply_ = std::nullopt;
    Recorded().clear();
    emit form.Timer1->tick();
    QCOMPARE(form.StatusBar1->currentMessage(), kNoConnection);
    QCOMPARE(Announced(), QStringList());
  }

 private:
  std::optional<std::string> reply_ = "";  // nothing: the exchange fails
  StandInTrays trays_;

  FormEnvironment formEnvironment() {
    FormEnvironment env;
    env.activationAddress = "http://service.test/activate.php";
    env.settingsPath = "/nonexistent/tollimar.cfg";
    env.exchange = [this](const std::string& /*address*/, const std::string& /*formLine*/) {
      if (!reply_) throw tollimar::EActivationFailed("connection refused");
      return *reply_;
    };
    env.trays = &trays_;
    return env;
  }

  // formEnvironment() with the settings file in dir, which the form may write.
  FormEnvironment formEnvironmentIn(const QTemporaryDir& dir) {
    FormEnvironment env = formEnvironment();
    env.settingsPath = dir.filePath(QStringLiteral("tollimar.cfg")).toStdString();
    return env;
  }
};

QTEST_MAIN(TestAccessibility)
#include "accessibility_test.moc"
