// Tollimar: posts the user's domain code to the dynamic DNS service and shows
// the outcome in its window and its tray icon.
#include "app/Unit1.h"
#include "app/error_box.h"

int main(int argc, char* argv[]) {
  GuardedApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Tollimar"));
  QApplication::setApplicationDisplayName(QStringLiteral("Tollimar"));
  QApplication::setDesktopFileName(QStringLiteral("tollimar"));
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/images/tollimar.svg")));
  // The program lives on while hidden in the tray and while an error box is
  // the only window: it ends when the main window is closed, and only then.
  QApplication::setQuitOnLastWindowClosed(false);

  TForm1 form;
  Form1 = &form;
  QObject::connect(&form, &TForm1::closed, &app, &QApplication::quit, Qt::QueuedConnection);
  if (form.showAtStart()) form.show();
  return QApplication::exec();
}
