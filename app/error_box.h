#pragma once
// The default error box: an error that escapes a handler is shown with the
// application title as caption, a stop icon and one OK button, and the
// program goes on.
#include <QApplication>
#include <QString>
#include <functional>

// The text the box shows for an error message: tollimar::text::ErrorBoxText
// (a full stop added after a letter or a digit) for a QString.
QString ErrorBoxText(const QString& message);

// Shows the box for message (ErrorBoxText applied) and waits for OK.
void ShowErrorBox(const QString& message);

// Tests put a presenter here so that nothing blocks; it gets the final text.
using ErrorBoxPresenter = std::function<void(const QString& caption, const QString& text)>;
void SetErrorBoxPresenter(ErrorBoxPresenter presenter);

// The application object: delivers every event inside a guard, so an error
// thrown by a handler ends that handler and shows the error box.
class GuardedApplication : public QApplication {
 public:
  GuardedApplication(int& argc, char** argv);
  bool notify(QObject* receiver, QEvent* event) override;
};

// Runs action and shows any error it throws in the error box.
void RunGuarded(const std::function<void()>& action);
