#pragma once
// Errors never end the program: a handler's error is shown in the error box
// and the program goes on.
#include <QApplication>
#include <functional>

// The application object: delivers every event inside a guard, so an error
// thrown by a handler ends that handler and shows the error box.
class GuardedApplication : public QApplication {
 public:
  GuardedApplication(int& argc, char** argv);
  bool notify(QObject* receiver, QEvent* event) override;
};

// Runs action and shows any error it throws in the error box.
void RunGuarded(const std::function<void()>& action);
