#include "app/guarded_application.h"

#include <exception>

#include "app/widgets/error_box.h"

namespace {

QString MessageOf(const std::exception& error) { return QString::fromUtf8(error.what()); }

}  // namespace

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
