/*
 * Drives a WholeNumberSpinEdit with synthesised keys, clicks, input method events, pastes and
 * drops, and checks its text, its value and how often changed fires. Qt Test runs init before a
 * test function or data row and cleanup after it, so the rows start from a new window. A slot
 * ending in _data fills the table that the slot of the same name fetches. Tests that call
 * startWith do so before they create their QSignalSpy, so the setup is not counted.
 */
#include "app/widgets/spin_edit.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDragEnterEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QTimerEvent>
#include <QToolButton>

#include <climits>
#include <memory>

namespace {

enum class PasteWay { Keys, Menu };
enum class StepWay { Key, Button };

// Fires the repeat timer as the event loop does once its interval has
// passed: the timer's own event, delivered now.
void FireRepeat(QTimer& repeat) {
  QVERIFY(repeat.isActive());
  // QTimer answers a timer event whose id matches its own, so the id is read at the moment of the
  // call; a restart can change it.
  QTimerEvent due(repeat.timerId());
  QCoreApplication::sendEvent(&repeat, &due);
}

}  // namespace

// Lets addColumn and QFETCH carry the enums through the meta-type system. The macro specialises a
// template and has to stand outside any namespace, after the enums.
Q_DECLARE_METATYPE(PasteWay)
Q_DECLARE_METATYPE(StepWay)

class TestSpinEdit : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();

  void value_data();
  void value();
  void typingAfterEmptyingChangesOncePerKey();
  void settingTheSameTextFiresNothing();
  void keyFilter_data();
  void keyFilter();
  void shortcutsStillWork();
  void inputMethodCommitIsFiltered();
  void paste_data();
  void paste();
  void pasteOverSelectionRestoresSelection();
  void drop_data();
  void drop();
  void step_data();
  void step();
  void heldButtonRepeats();
  void heldButtonAtLimitFiresNothing();
  void focusOutRewritesInPlainForm_data();
  void focusOutRewritesInPlainForm();
  void focusOutToMenuOrOtherWindowKeepsText();

 private:
  // The field with this text and the cursor at its end.
  void startWith(const QString& text);
  void pasteBy(PasteWay way);

  // Owns the spin edit and the neighbour as child widgets, so the two plain pointers below are
  // valid from init to the reset in cleanup.
  std::unique_ptr<QWidget> m_window;
  WholeNumberSpinEdit* m_spin = nullptr;
  QLineEdit* m_neighbour = nullptr;
};

void TestSpinEdit::init() {
  m_window = std::make_unique<QWidget>();
  auto* layout = new QHBoxLayout(m_window.get());
  m_spin = new WholeNumberSpinEdit(m_window.get());
  m_neighbour = new QLineEdit(m_window.get());
  layout->addWidget(m_spin);
  layout->addWidget(m_neighbour);
  m_spin->setText(QStringLiteral("60"));
  m_window->show();
  // A widget gets keyboard focus only in an active window, so without this wait the hasFocus check
  // below could fail.
  QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
  m_spin->setFocus();
  QVERIFY(m_spin->lineEdit()->hasFocus());
}

void TestSpinEdit::cleanup() {
  m_window.reset();
  // The clipboard belongs to the application, not to the window, and would carry one row's text
  // into the next.
  QApplication::clipboard()->clear();
}

void TestSpinEdit::startWith(const QString& text) {
  m_spin->setText(text);
  // False moves the cursor without selecting, so text typed or pasted next is appended instead of
  // replacing the field.
  m_spin->lineEdit()->end(false);
}

// Pastes what the caller has put on the clipboard. The menu route opens the context menu, finds it
// among the children of the edit part and triggers its paste action.
void TestSpinEdit::pasteBy(PasteWay way) {
  QLineEdit* edit = m_spin->lineEdit();
  if (way == PasteWay::Keys) {
    QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
    return;
  }
  // The menu has to open without blocking: sendEvent must return while it is still up for
  // findChild to see it.
  QContextMenuEvent event(QContextMenuEvent::Keyboard, QPoint(2, 2), edit->mapToGlobal(QPoint(2, 2)));
  QApplication::sendEvent(edit, &event);
  auto* menu = edit->findChild<QMenu*>();
  QVERIFY(menu);
  QAction* pasteAction = nullptr;
  for (QAction* action : menu->actions()) {
    // The action text can carry the shortcut after the label, hence startsWith; the label is
    // looked up in QLineEdit's own translation context to match a translated menu.
    if (action->text().startsWith(QLineEdit::tr("&Paste"))) pasteAction = action;
  }
  QVERIFY(pasteAction);
  pasteAction->trigger();
  menu->close();
}

// A text counts as a number when it is blanks, at most one sign and digits, in that order, and
// fits an int. The rows outside that form read 0; 2147483648 is not clamped to INT_MAX.
void TestSpinEdit::value_data() {
  QTest::addColumn<QString>("text");
  QTest::addColumn<int>("value");
  QTest::newRow("plain") << "60" << 60;
  QTest::newRow("empty") << "" << 0;
  QTest::newRow("leading blanks") << "  7" << 7;
  QTest::newRow("plus sign") << "+5" << 5;
  QTest::newRow("minus sign") << "-12" << -12;
  QTest::newRow("blanks then sign") << "  -3" << -3;
  QTest::newRow("leading zeros") << "007" << 7;
  QTest::newRow("minus zero") << "-0" << 0;
  QTest::newRow("largest") << "2147483647" << INT_MAX;
  QTest::newRow("smallest") << "-2147483648" << INT_MIN;
  QTest::newRow("one above largest") << "2147483648" << 0;
  QTest::newRow("one below smallest") << "-2147483649" << 0;
  QTest::newRow("far too long") << "99999999999999999999" << 0;
  QTest::newRow("decimal") << "12.5" << 0;
  QTest::newRow("trailing blank") << "7 " << 0;
  QTest::newRow("tab is no blank") << "\t7" << 0;
  QTest::newRow("blank after sign") << "- 3" << 0;
  QTest::newRow("sign alone") << "-" << 0;
  QTest::newRow("two signs") << "+-1" << 0;
  QTest::newRow("sign inside") << "1-2" << 0;
  QTest::newRow("hexadecimal") << "$10" << 0;
  QTest::newRow("letters") << "abc" << 0;
}

void TestSpinEdit::value() {
  QFETCH(QString, text);
  QFETCH(int, value);
  m_spin->setText(text);
  // setText keeps the text as given even where it reads 0; rewriting waits for a step or for the
  // focus to leave.
  QCOMPARE(m_spin->text(), text);
  QCOMPARE(m_spin->value(), value);
}

void TestSpinEdit::typingAfterEmptyingChangesOncePerKey() {
  QList<int> values;
  // Reads the value inside the handler, so the list also proves that value() is up to date when
  // changed fires.
  connect(m_spin, &WholeNumberSpinEdit::changed, this, [&] { values.append(m_spin->value()); });
  QLineEdit* edit = m_spin->lineEdit();
  QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(edit, Qt::Key_Backspace);
  QTest::keyClicks(edit, QStringLiteral("120"));
  // Backspace on the selected text gives 0, then the keys give 1, 12 and 120; selecting with
  // Ctrl+A adds no entry.
  QCOMPARE(values, (QList<int>{0, 1, 12, 120}));
  QCOMPARE(m_spin->text(), QStringLiteral("120"));
}

void TestSpinEdit::settingTheSameTextFiresNothing() {
  QSignalSpy changes(m_spin, &WholeNumberSpinEdit::changed);
  m_spin->setText(QStringLiteral("15"));
  m_spin->setText(QStringLiteral("15"));
  m_spin->setValue(15);
  QCOMPARE(changes.count(), 1);
  // The same value in another text is another text.
  m_spin->setText(QStringLiteral("+15"));
  QCOMPARE(changes.count(), 2);
  m_spin->lineEdit()->setText(QStringLiteral("+15"));
  QCOMPARE(changes.count(), 2);
}

// Typing is filtered by character, not by result: digits and signs pass even where they spoil the
// number, so 60+ is accepted although it does not have the form value() reads.
void TestSpinEdit::keyFilter_data() {
  QTest::addColumn<char>("key");
  QTest::addColumn<QString>("text");
  QTest::newRow("digit") << '5' << "605";
  QTest::newRow("plus") << '+' << "60+";
  QTest::newRow("minus") << '-' << "60-";
  QTest::newRow("letter") << 'a' << "60";
  QTest::newRow("capital letter") << 'E' << "60";
  QTest::newRow("blank") << ' ' << "60";
  QTest::newRow("point") << '.' << "60";
  QTest::newRow("comma") << ',' << "60";
  QTest::newRow("dollar") << '$' << "60";
}

void TestSpinEdit::keyFilter() {
  QFETCH(char, key);
  QFETCH(QString, text);
  startWith(QStringLiteral("60"));
  QSignalSpy changes(m_spin, &WholeNumberSpinEdit::changed);
  QTest::keyClick(m_spin->lineEdit(), key);
  QCOMPARE(m_spin->text(), text);
  QCOMPARE(changes.count(), text == QStringLiteral("60") ? 0 : 1);
}

// The key filter must let editing keys and Ctrl combinations through, although they are neither
// digits nor signs.
void TestSpinEdit::shortcutsStillWork() {
  QLineEdit* edit = m_spin->lineEdit();
  startWith(QStringLiteral("1234"));
  QSignalSpy changes(m_spin, &WholeNumberSpinEdit::changed);

  QTest::keyClick(edit, Qt::Key_Home);
  QTest::keyClick(edit, Qt::Key_Delete);
  QCOMPARE(m_spin->text(), QStringLiteral("234"));
  // End and Left put the cursor between 3 and 4, so Backspace turns 234 into 24.
  QTest::keyClick(edit, Qt::Key_End);
  QTest::keyClick(edit, Qt::Key_Left);
  QTest::keyClick(edit, Qt::Key_Backspace);
  QCOMPARE(m_spin->text(), QStringLiteral("24"));
  QCOMPARE(changes.count(), 2);

  QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(edit, Qt::Key_C, Qt::ControlModifier);
  QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("24"));
  QTest::keyClick(edit, Qt::Key_X, Qt::ControlModifier);
  QCOMPARE(m_spin->text(), QString());
  QCOMPARE(changes.count(), 3);

  // QLineEdit::setText clears the undo history, so undo can bring 24 back only if the cut was
  // handled without it.
  QTest::keyClick(edit, Qt::Key_Z, Qt::ControlModifier);
  QCOMPARE(m_spin->text(), QStringLiteral("24"));
  QCOMPARE(changes.count(), 4);

  QTest::keyClick(edit, Qt::Key_Tab);
  QVERIFY(m_neighbour->hasFocus());
}

// An input method delivers text in its own event, not as key presses, so a filter on keys alone
// would let letters in here.
void TestSpinEdit::inputMethodCommitIsFiltered() {
  startWith(QStringLiteral("60"));
  QInputMethodEvent letters;
  letters.setCommitString(QStringLiteral("ab"));
  QApplication::sendEvent(m_spin->lineEdit(), &letters);
  QCOMPARE(m_spin->text(), QStringLiteral("60"));
  QInputMethodEvent digits;
  digits.setCommitString(QStringLiteral("12"));
  QApplication::sendEvent(m_spin->lineEdit(), &digits);
  QCOMPARE(m_spin->text(), QStringLiteral("6012"));
}

// A paste is judged by the text it produces, not by the characters pasted. A number with one
// decimal mark, a trailing blank or too many digits stays although it reads 0; the rows with other
// faults restore the old text.
void TestSpinEdit::paste_data() {
  QTest::addColumn<PasteWay>("way");
  QTest::addColumn<QString>("clipboard");
  QTest::addColumn<QString>("text");
  QTest::addColumn<int>("value");
  struct Row {
    const char* name;
    const char* clipboard;
    const char* text;
    int value;
  };
  // The field holds "60" with the cursor at its end.
  const Row rows[] = {
      {"digits", "5", "605", 605},
      {"decimal stays", ".5", "60.5", 0},
      {"decimal comma stays", ",5", "60,5", 0},
      {"trailing blank stays", " ", "60 ", 0},
      {"too large stays", "000000000000", "60000000000000", 0},
      {"letters restore", "abc", "60", 60},
      {"second decimal mark restores", ".5.5", "60", 60},
      {"sign after digits restores", "-", "60", 60},
      {"exponent restores", "e5", "60", 60},
  };
  for (const Row& row : rows) {
    QTest::addRow("%s, keys", row.name) << PasteWay::Keys << row.clipboard << row.text << row.value;
    QTest::addRow("%s, menu", row.name) << PasteWay::Menu << row.clipboard << row.text << row.value;
  }
}

void TestSpinEdit::paste() {
  QFETCH(PasteWay, way);
  QFETCH(QString, clipboard);
  QFETCH(QString, text);
  QFETCH(int, value);
  startWith(QStringLiteral("60"));
  QApplication::clipboard()->setText(clipboard);
  QSignalSpy changes(m_spin, &WholeNumberSpinEdit::changed);
  pasteBy(way);
  QCOMPARE(m_spin->text(), text);
  QCOMPARE(m_spin->value(), value);
  // A restored paste has to be silent: neither the insertion nor its undoing may fire changed.
  QCOMPARE(changes.count(), text == QStringLiteral("60") ? 0 : 1);
}

void TestSpinEdit::pasteOverSelectionRestoresSelection() {
  QLineEdit* edit = m_spin->lineEdit();
  startWith(QStringLiteral("60"));
  QSignalSpy changes(m_spin, &WholeNumberSpinEdit::changed);

  edit->selectAll();
  QApplication::clipboard()->setText(QStringLiteral("abc"));
  QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
  QCOMPARE(m_spin->text(), QStringLiteral("60"));
  QCOMPARE(edit->selectedText(), QStringLiteral("60"));
  QCOMPARE(changes.count(), 0);

  // The restored selection still covers 60, so this paste replaces it; with no selection and the
  // cursor at the end the result would be 6012.5.
  QApplication::clipboard()->setText(QStringLiteral("12.5"));
  QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
  QCOMPARE(m_spin->text(), QStringLiteral("12.5"));
  QCOMPARE(m_spin->value(), 0);
  QCOMPARE(changes.count(), 1);
}

void TestSpinEdit::drop_data() {
  QTest::addColumn<QString>("dropped");
  QTest::addColumn<QString>("text");
  QTest::newRow("digits") << "5" << "605";
  QTest::newRow("decimal stays") << ".5" << "60.5";
  QTest::newRow("letters restore") << "abc" << "60";
}

void TestSpinEdit::drop() {
  QFETCH(QString, dropped);
  QFETCH(QString, text);
  startWith(QStringLiteral("60"));
  QSignalSpy changes(m_spin, &WholeNumberSpinEdit::changed);
  // The events keep a pointer to the data and do not own it, so it has to outlive both of them.
  QMimeData data;
  data.setText(dropped);
  QLineEdit* edit = m_spin->lineEdit();
  // Dragged in and dropped at the right end of the edit part, after the text.
  const QPoint end(edit->width() - 2, edit->height() / 2);
  QDragEnterEvent enter(end, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(edit, &enter);
  QDropEvent drop(end, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(edit, &drop);
  // The drop counts as accepted even in the row whose old text is restored.
  QVERIFY(drop.isAccepted());
  QCOMPARE(m_spin->text(), text);
  QCOMPARE(changes.count(), text == QStringLiteral("60") ? 0 : 1);
}

// A step starts from value(), not from the text, so 12.5 and 2147483648 both count as 0: down from
// the first gives -1, up from the second gives 1.
void TestSpinEdit::step_data() {
  QTest::addColumn<StepWay>("way");
  QTest::addColumn<QString>("start");
  QTest::addColumn<int>("direction");
  QTest::addColumn<QString>("text");
  struct Row {
    const char* name;
    const char* start;
    int direction;
    const char* text;
  };
  // At a limit the value stays, but the text is still rewritten in plain form: +2147483647 loses
  // its sign and so fires one change, while 2147483647 fires none.
  const Row rows[] = {
      {"up", "60", 1, "61"},
      {"down", "60", -1, "59"},
      {"down through zero", "0", -1, "-1"},
      {"up from empty", "", 1, "1"},
      {"down from decimal", "12.5", -1, "-1"},
      {"up from unplain text", "+7", 1, "8"},
      {"up at largest stays", "2147483647", 1, "2147483647"},
      {"down at smallest stays", "-2147483648", -1, "-2147483648"},
      {"down from largest", "2147483647", -1, "2147483646"},
      {"up at largest in unplain form", "+2147483647", 1, "2147483647"},
      {"up from too large counts from zero", "2147483648", 1, "1"},
  };
  for (const Row& row : rows) {
    QTest::addRow("%s, key", row.name) << StepWay::Key << row.start << row.direction << row.text;
    QTest::addRow("%s, button", row.name) << StepWay::Button << row.start << row.direction << row.text;
  }
}

void TestSpinEdit::step() {
  QFETCH(StepWay, way);
  QFETCH(QString, start);
  QFETCH(int, direction);
  QFETCH(QString, text);
  startWith(start);
  QSignalSpy changes(m_spin, &WholeNumberSpinEdit::changed);
  if (way == StepWay::Key) {
    QTest::keyClick(m_spin->lineEdit(), direction > 0 ? Qt::Key_Up : Qt::Key_Down);
  } else {
    // mouseClick presses and releases, so the release has to stop the repeat timer, which is
    // checked below.
    QTest::mouseClick(direction > 0 ? m_spin->upButton() : m_spin->downButton(), Qt::LeftButton);
  }
  QCOMPARE(m_spin->text(), text);
  QCOMPARE(changes.count(), text == start ? 0 : 1);
  QVERIFY(!m_spin->repeatTimer().isActive());
  // A button click leaves the focus in the edit part.
  QVERIFY(m_spin->lineEdit()->hasFocus());
}

// Drives the repeat through its timer: the intervals armed are checked, and
// the test says when each one has passed.
void TestSpinEdit::heldButtonRepeats() {
  startWith(QStringLiteral("60"));
  QSignalSpy changes(m_spin, &WholeNumberSpinEdit::changed);
  QTimer& repeat = m_spin->repeatTimer();

  QTest::mousePress(m_spin->upButton(), Qt::LeftButton);
  QCOMPARE(m_spin->value(), 61);
  QVERIFY(repeat.isActive());
  QCOMPARE(repeat.intervalAsDuration(), WholeNumberSpinEdit::kRepeatDelay);

  FireRepeat(repeat);
  QCOMPARE(m_spin->value(), 62);
  QVERIFY(repeat.isActive());
  QCOMPARE(repeat.intervalAsDuration(), WholeNumberSpinEdit::kRepeatInterval);

  FireRepeat(repeat);
  QCOMPARE(m_spin->value(), 63);
  QCOMPARE(repeat.intervalAsDuration(), WholeNumberSpinEdit::kRepeatInterval);

  QTest::mouseRelease(m_spin->upButton(), Qt::LeftButton);
  QVERIFY(!repeat.isActive());
  const int released = m_spin->value();
  // The press and two timeouts lead from 60 to 63, so three signals are due, one for each step.
  QCOMPARE(changes.count(), released - 60);

  // The down half starts over with the long delay.
  QTest::mousePress(m_spin->downButton(), Qt::LeftButton);
  QCOMPARE(m_spin->value(), released - 1);
  QCOMPARE(repeat.intervalAsDuration(), WholeNumberSpinEdit::kRepeatDelay);
  FireRepeat(repeat);
  QCOMPARE(m_spin->value(), released - 2);
  QTest::mouseRelease(m_spin->downButton(), Qt::LeftButton);
  QVERIFY(!repeat.isActive());
}

// Holding the button at INT_MAX must not wrap round, but the timer goes on as usual: FireRepeat
// requires it to be active, and the interval still changes after the first timeout.
void TestSpinEdit::heldButtonAtLimitFiresNothing() {
  startWith(QStringLiteral("2147483647"));
  QSignalSpy changes(m_spin, &WholeNumberSpinEdit::changed);
  QTest::mousePress(m_spin->upButton(), Qt::LeftButton);
  FireRepeat(m_spin->repeatTimer());
  QCOMPARE(m_spin->repeatTimer().intervalAsDuration(), WholeNumberSpinEdit::kRepeatInterval);
  QTest::mouseRelease(m_spin->upButton(), Qt::LeftButton);
  QCOMPARE(m_spin->text(), QStringLiteral("2147483647"));
  QCOMPARE(changes.count(), 0);
}

// Leaving the field replaces the text by its value in plain decimal form, so 12.5 or a lone sign
// becomes 0. changed follows the text: +5 becomes 5 and fires although the value is the same.
void TestSpinEdit::focusOutRewritesInPlainForm_data() {
  QTest::addColumn<QString>("text");
  QTest::addColumn<QString>("plain");
  QTest::newRow("empty") << "" << "0";
  QTest::newRow("plus sign") << "+5" << "5";
  QTest::newRow("leading blank") << " 7" << "7";
  QTest::newRow("leading zeros") << "007" << "7";
  QTest::newRow("minus zero") << "-0" << "0";
  QTest::newRow("sign alone") << "-" << "0";
  QTest::newRow("sign inside") << "1-2" << "0";
  QTest::newRow("decimal") << "12.5" << "0";
  QTest::newRow("too large") << "2147483648" << "0";
  QTest::newRow("plain stays") << "60" << "60";
  QTest::newRow("negative plain stays") << "-5" << "-5";
  QTest::newRow("smallest stays") << "-2147483648" << "-2147483648";
}

void TestSpinEdit::focusOutRewritesInPlainForm() {
  QFETCH(QString, text);
  QFETCH(QString, plain);
  startWith(text);
  QSignalSpy changes(m_spin, &WholeNumberSpinEdit::changed);
  m_neighbour->setFocus(Qt::TabFocusReason);
  QVERIFY(m_neighbour->hasFocus());
  QCOMPARE(m_spin->text(), plain);
  QCOMPARE(changes.count(), text == plain ? 0 : 1);
}

// Opening a context menu takes the focus away with the popup reason, and a rewrite then would
// alter the text before the menu's action could work on it. The text +5 is used because its plain
// form, 5, would show a rewrite.
void TestSpinEdit::focusOutToMenuOrOtherWindowKeepsText() {
  startWith(QStringLiteral("+5"));
  QSignalSpy changes(m_spin, &WholeNumberSpinEdit::changed);
  for (Qt::FocusReason reason : {Qt::PopupFocusReason, Qt::ActiveWindowFocusReason}) {
    QFocusEvent out(QEvent::FocusOut, reason);
    QApplication::sendEvent(m_spin->lineEdit(), &out);
    QCOMPARE(m_spin->text(), QStringLiteral("+5"));
  }
  QCOMPARE(changes.count(), 0);
}

QTEST_MAIN(TestSpinEdit)
#include "spin_edit_test.moc"
