/*
 * Completes an error message's text and hands it to the presenter set here, or to a modal message
 * box while there is none.
 */
#include "app/widgets/error_box.h"

#include <QApplication>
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
