#include "app/widgets/spin_edit.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDropEvent>
#include <QFocusEvent>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QToolButton>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "text/whole_number.h"

namespace {

bool IsAsciiDigit(QChar c) { return c >= u'0' && c <= u'9'; }

// The characters a user may type into the field.
bool IsTypable(QChar c) { return IsAsciiDigit(c) || c == u'+' || c == u'-'; }

// The text as the core's number rule reads it: ASCII as it is, anything
// else as a byte that is never a digit.
std::string Ascii(QStringView text) {
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(text.size()));
  for (const QChar c : text) bytes.push_back(c.unicode() < 0x80 ? static_cast<char>(c.unicode()) : '\x80');
  return bytes;
}

// Leading spaces, one optional sign, then decimal digits and nothing else;
// the number must lie within int.
std::optional<int> ReadWholeNumber(QStringView text) {
  return tollimar::text::ParseWholeNumber(Ascii(text), tollimar::text::NumberForms::kDecimal);
}

// Whether text is a number at all, whole or decimal, of any size: blanks
// around it, one sign, digits with at most one decimal mark ("." or ",", as
// users write it either way). Only a paste that leaves anything else is
// undone. Its size does not matter, so each digit, and the one mark, is read
// as 0 by the whole-number rule, once the blanks after it are gone.
bool IsNumberText(QStringView text) {
  if (std::none_of(text.cbegin(), text.cend(), IsAsciiDigit)) return false;
  std::string shape = Ascii(text);
  bool markSeen = false;
  for (char& c : shape) {
    if (c >= '0' && c <= '9') {
      c = '0';
    } else if ((c == '.' || c == ',') && !markSeen) {
      markSeen = true;
      c = '0';
    }
  }
  while (!shape.empty() && shape.back() == ' ') shape.pop_back();
  return tollimar::text::ParseWholeNumber(shape, tollimar::text::NumberForms::kDecimal).has_value();
}

// Whether a key press would type a character other than "+", "-" or a digit.
// Ctrl and Ctrl+Shift combinations are shortcuts (copy, select all...): the
// line edit types nothing for them, so they pass, as do keys without text
// (arrows, Home, Delete) and control characters (Backspace, Tab, Enter).
bool TypesRefusedCharacter(const QKeyEvent& event) {
  const QString text = event.text();
  if (text.isEmpty() || !text.front().isPrint()) return false;
  const Qt::KeyboardModifiers modifiers = event.modifiers() & ~Qt::KeypadModifier;
  if (modifiers == Qt::ControlModifier || modifiers == (Qt::ControlModifier | Qt::ShiftModifier)) {
    return false;
  }
  return !std::all_of(text.cbegin(), text.cend(), IsTypable);
}

}  // namespace

// The edit part. It filters what is typed, checks what is pasted or dropped,
// turns the Up and Down keys into steps and rewrites the text when the focus
// moves on.
class WholeNumberSpinEdit::Editor : public QLineEdit {
 public:
  explicit Editor(WholeNumberSpinEdit* owner) : QLineEdit(owner), owner_(owner) {}

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    if (modifiers == Qt::NoModifier && (event->key() == Qt::Key_Up || event->key() == Qt::Key_Down)) {
      owner_->stepBy(event->key() == Qt::Key_Up ? 1 : -1);
      event->accept();
      return;
    }
    if (event->matches(QKeySequence::Paste)) {
      checkPaste([&] { QLineEdit::keyPressEvent(event); });
      return;
    }
    if (TypesRefusedCharacter(*event)) {
      QApplication::beep();
      event->accept();
      return;
    }
    QLineEdit::keyPressEvent(event);
  }

  // Text committed by an input method is typing too.
  void inputMethodEvent(QInputMethodEvent* event) override {
    const QString committed = event->commitString();
    if (std::all_of(committed.cbegin(), committed.cend(), IsTypable)) {
      QLineEdit::inputMethodEvent(event);
      return;
    }
    QApplication::beep();
    QInputMethodEvent preeditOnly(event->preeditString(), event->attributes());
    QLineEdit::inputMethodEvent(&preeditOnly);
  }

  // A middle click pastes the X11 selection.
  // https://doc.qt.io/qt-6/qclipboard.html#Mode-enum
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (event->button() == Qt::MiddleButton) {
      checkPaste([&] { QLineEdit::mouseReleaseEvent(event); });
    } else {
      QLineEdit::mouseReleaseEvent(event);
    }
  }

  void dropEvent(QDropEvent* event) override {
    checkPaste([&] { QLineEdit::dropEvent(event); });
  }

  // The standard menu, with its Paste entry sent through the same check.
  // Qt gives its actions no names; the entry is found by its (translated) text.
  // https://doc.qt.io/qt-6/qlineedit.html#createStandardContextMenu
  void contextMenuEvent(QContextMenuEvent* event) override {
    QMenu* menu = createStandardContextMenu();
    menu->setAttribute(Qt::WA_DeleteOnClose);
    const QString pasteText = QLineEdit::tr("&Paste");
    for (QAction* action : menu->actions()) {
      if (action->text().startsWith(pasteText)) {
        disconnect(action, &QAction::triggered, this, nullptr);
        connect(action, &QAction::triggered, this, [this] { checkPaste([this] { paste(); }); });
      }
    }
    menu->popup(event->globalPos());
  }

  // Moving to another control rewrites the text; opening a menu or switching
  // to another window does not, as the field still holds the focus then.
  void focusOutEvent(QFocusEvent* event) override {
    QLineEdit::focusOutEvent(event);
    if (event->reason() != Qt::PopupFocusReason && event->reason() != Qt::ActiveWindowFocusReason) {
      owner_->rewriteInPlainForm();
    }
  }

 private:
  // Runs a paste; if it leaves a text that is no number at all, the text,
  // cursor and selection from before come back. Either way the owner sees
  // one change at most, never the rejected text.
  template <typename Paste>
  void checkPaste(Paste paste) {
    const QString before = text();
    const int cursor = cursorPosition();
    const int selectionFrom = selectionStart();
    const int selectionLength = static_cast<int>(selectedText().size());
    ++owner_->pasteDepth_;
    paste();
    --owner_->pasteDepth_;
    if (text() != before && !IsNumberText(text())) {
      setText(before);
      if (selectionFrom >= 0) {
        setSelection(selectionFrom, selectionLength);
      } else {
        setCursorPosition(cursor);
      }
    }
    owner_->announceTextChange();
  }

  WholeNumberSpinEdit* owner_;
};

WholeNumberSpinEdit::WholeNumberSpinEdit(QWidget* parent)
    : QWidget(parent),
      editor_(new Editor(this)),
      up_(new QToolButton(this)),
      down_(new QToolButton(this)),
      announcedText_(QStringLiteral("0")) {
  editor_->setText(announcedText_);
  editor_->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
  setFocusProxy(editor_);
  setFocusPolicy(editor_->focusPolicy());
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);

  up_->setArrowType(Qt::UpArrow);
  down_->setArrowType(Qt::DownArrow);
  up_->setAccessibleName(tr("Step up"));
  down_->setAccessibleName(tr("Step down"));
  for (QToolButton* button : {up_, down_}) {
    // Clicking a button leaves the focus, and so the text, where it is.
    button->setFocusPolicy(Qt::NoFocus);
    button->setIconSize(QSize(7, 4));
  }

  repeat_.setSingleShot(true);

  connect(editor_, &QLineEdit::textChanged, this, &WholeNumberSpinEdit::announceTextChange);
  connect(up_, &QToolButton::pressed, this, [this] { startRepeat(1); });
  connect(down_, &QToolButton::pressed, this, [this] { startRepeat(-1); });
  connect(up_, &QToolButton::released, this, &WholeNumberSpinEdit::stopRepeat);
  connect(down_, &QToolButton::released, this, &WholeNumberSpinEdit::stopRepeat);
  connect(&repeat_, &QTimer::timeout, this, &WholeNumberSpinEdit::repeatStep);

  placeChildren();
}

WholeNumberSpinEdit::~WholeNumberSpinEdit() = default;

int WholeNumberSpinEdit::value() const { return ReadWholeNumber(editor_->text()).value_or(0); }

void WholeNumberSpinEdit::setValue(int value) { setText(QString::number(value)); }

QString WholeNumberSpinEdit::text() const { return editor_->text(); }

void WholeNumberSpinEdit::setText(const QString& text) {
  // QLineEdit::setText would move the cursor and drop the undo history even
  // for the same text.
  // https://doc.qt.io/qt-6/qlineedit.html#text-prop
  if (text != editor_->text()) editor_->setText(text);
}

void WholeNumberSpinEdit::stepBy(int steps) {
  const std::int64_t next = std::clamp<std::int64_t>(std::int64_t{value()} + steps,
                                                     std::numeric_limits<int>::min(),
                                                     std::numeric_limits<int>::max());
  setValue(static_cast<int>(next));
  // A screen reader speaks a spin button's new value when told of it.
  QAccessibleValueChangeEvent event(this, value());
  QAccessible::updateAccessibility(&event);
}

QLineEdit* WholeNumberSpinEdit::lineEdit() const { return editor_; }
QToolButton* WholeNumberSpinEdit::upButton() const { return up_; }
QToolButton* WholeNumberSpinEdit::downButton() const { return down_; }
QTimer& WholeNumberSpinEdit::repeatTimer() { return repeat_; }

// The size the main window gives the field; the edit part gets all but the buttons.
QSize WholeNumberSpinEdit::sizeHint() const { return {57, 21}; }

QSize WholeNumberSpinEdit::minimumSizeHint() const {
  return {editor_->minimumSizeHint().width() + kButtonWidth, 21};
}

void WholeNumberSpinEdit::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  placeChildren();
}

void WholeNumberSpinEdit::placeChildren() {
  const int buttonWidth = std::min(kButtonWidth, width());
  const int buttonLeft = width() - buttonWidth;
  const int upHeight = height() / 2;
  editor_->setGeometry(0, 0, buttonLeft, height());
  up_->setGeometry(buttonLeft, 0, buttonWidth, upHeight);
  down_->setGeometry(buttonLeft, upHeight, buttonWidth, height() - upHeight);
}

void WholeNumberSpinEdit::announceTextChange() {
  if (pasteDepth_ > 0) return;
  const QString current = editor_->text();
  if (current == announcedText_) return;
  announcedText_ = current;
  emit changed();
}

// Plain form is the decimal text of the value as it reads, so a text that
// does not read as a whole number ("12.5", "1-2", "") becomes "0", the value
// the program has been using for it.
void WholeNumberSpinEdit::rewriteInPlainForm() { setText(QString::number(value())); }

// The repeat timer is single-shot and armed again only after a step returns:
// a step whose change handler runs a nested event loop (an error box) cannot
// set off further steps, and a button released meanwhile stays released.
void WholeNumberSpinEdit::startRepeat(int direction) {
  repeatDirection_ = direction;
  stepBy(direction);
  QToolButton* held = direction > 0 ? up_ : down_;
  if (held->isDown()) repeat_.start(kRepeatDelay);
}

void WholeNumberSpinEdit::repeatStep() {
  stepBy(repeatDirection_);
  QToolButton* held = repeatDirection_ > 0 ? up_ : down_;
  if (held->isDown()) repeat_.start(kRepeatInterval);
}

void WholeNumberSpinEdit::stopRepeat() { repeat_.stop(); }
