#include "app/error_box.h"

#include <QMessageBox>
#include <exception>

#include "text/error_text.h"

namespace {

ErrorBoxPresenter& Presenter() {
  static ErrorBoxPresenter presenter;
  return presenter;
}

void PresentWithMessageBox(const QString& caption, const QString& text) {
  QMessageBox box(QMessageBox::Critical, caption, text, QMessageBox::Ok);
  box.setTextFormat(Qt::PlainText);  // an error may quote file content: never markup
  box.exec();
}

QString MessageOf(const std::exception& error) { return QString::fromUtf8(error.what()); }

}  // namespace

QString ErrorBoxText(const QString& message) {
  if (message.isEmpty()) return message;
  const bool fullStop = tollimar::text::NeedsClosingFullStop(QString(message.back()).toStdString());
  return fullStop ? message + QLatin1Char('.') : message;
}

void ShowErrorBox(const QString& message) {
  const QString caption = QApplication::applicationDisplayName();
  const QString text = ErrorBoxText(message);
  if (Presenter()) {
    Presenter()(caption, text);
  } else {
    PresentWithMessageBox(caption, text);
  }
}

void SetErrorBoxPresenter(ErrorBoxPresenter presenter) { Presenter() = std::move(presenter); }

void RunGuarded(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    ShowErrorBox(MessageOf(error));
  }
}

GuardedApplication::GuardedApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool GuardedApplication::notify(QObject* receiver, QEvent* event) {
  // The handlers catch their own errors (RunGuarded); this is the last line
  // for anything else, since Qt cannot carry an exception through its
  // event loop.
  try {
    return QApplication::notify(receiver, event);
  } catch (const std::exception& error) {
    ShowErrorBox(MessageOf(error));
    return true;
  }
}
