#pragma once
// A whole-number spin field: a line edit with an up and a down button beside
// it. Its value is read from its text each time, so the text may hold
// anything a user can type or paste; there are no limits but those of int.
#include <QTimer>
#include <QWidget>

#include <chrono>

class QLineEdit;
class QToolButton;

class WholeNumberSpinEdit : public QWidget {
  Q_OBJECT

 public:
  // A held button steps at once, again after the delay, then at every interval.
  static constexpr std::chrono::milliseconds kRepeatDelay{400};
  static constexpr std::chrono::milliseconds kRepeatInterval{100};
  static constexpr int kButtonWidth = 13;

  explicit WholeNumberSpinEdit(QWidget* parent = nullptr);
  ~WholeNumberSpinEdit() override;

  // The text read as a signed 32-bit whole number: leading spaces and one
  // sign, then decimal digits only. Anything else, an empty text, or a number
  // outside int, counts as 0.
  int value() const;
  // Writes the value in plain form: decimal digits, with "-" when negative.
  void setValue(int value);

  QString text() const;
  // Fires changed() when, and only when, the text differs from the one shown.
  void setText(const QString& text);

  // Steps the value by steps from value(), stopping at the limits of int
  // rather than wrapping around.
  void stepBy(int steps);

  // The edit part, for naming it to assistive technology and for tests.
  QLineEdit* lineEdit() const;
  QToolButton* upButton() const;
  QToolButton* downButton() const;
  // The timer that repeats the step of a held button; inactive when none is
  // held. Tests read what it is armed with and deliver its event themselves.
  QTimer& repeatTimer();

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 signals:
  // Once for every change of the text, whatever made it: typing, paste, cut,
  // a step, the rewrite on losing the focus, or the program.
  void changed();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  class Editor;

  void announceTextChange();
  void rewriteInPlainForm();
  void startRepeat(int direction);
  void repeatStep();
  void stopRepeat();
  void placeChildren();

  Editor* editor_;
  QToolButton* up_;
  QToolButton* down_;
  QTimer repeat_;
  int repeatDirection_ = 0;
  // While a paste is checked, its passing texts are not announced.
  int pasteDepth_ = 0;
  // The text last announced through changed().
  QString announcedText_;
};
