#include "app/widgets/error_box.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>

#include "text/error_text.h"

namespace {

// Empty until SetErrorBoxPresenter fills it, and an empty std::function tests false, so setting an
// empty one brings the message box back.
ErrorBoxPresenter& Presenter() {
  static ErrorBoxPresenter presenter;
  return presenter;
}

void PresentWithMessageBox(const QString& caption, const QString& text) {
  QMessageBox box(QMessageBox::Critical, caption, text, QMessageBox::Ok);
  box.setTextFormat(Qt::PlainText);  // an error may quote file content: never markup
  // The message stays selectable with the mouse, but takes no focus: a
  // screen reader reads a box's texts that take none when the box opens
  // (Orca 51 leaves out a focusable one). Ctrl+C still copies the box's text.
  for (QLabel* label : box.findChildren<QLabel*>()) {
    if (label->text() == text) label->setFocusPolicy(Qt::NoFocus);
  }
  box.exec();
}

}  // namespace

void ShowErrorBox(const QString& message) {
  const QString caption = QApplication::applicationDisplayName();
  const QString text = QString::fromStdString(tollimar::text::ErrorBoxText(message.toStdString()));
  if (Presenter()) {
    Presenter()(caption, text);
  } else {
    PresentWithMessageBox(caption, text);
  }
}

void SetErrorBoxPresenter(ErrorBoxPresenter presenter) { Presenter() = std::move(presenter); }
