// Tollimar: posts the user's domain code to the dynamic DNS service and shows
// the outcome in its window and its tray icon.
#include <QDir>
#include <optional>

#include "app/Unit1.h"
#include "app/accessibility/accessibility.h"
#include "app/desktop/autostart.h"
#include "app/desktop/font_preload.h"
#include "app/desktop/single_instance.h"
#include "app/desktop/window_activation.h"
#include "app/guarded_application.h"
#include "app/widgets/pictures.h"

namespace {

// A later start asked for the window: bring it forward. On Wayland only the
// launcher's activation token, which the later start passed on, lets the
// compositor give the window the focus; without one the compositor may only
// mark the window as wanting attention.
void BringForward(TForm1& form, const QString& activationToken) {
  form.bringForward();
  ActivateWithToken(form.windowHandle(), activationToken);
}

}  // namespace

int main(int argc, char* argv[]) {
  // The menu entry's actions, "--start-at-login" and "--no-start-at-login":
  // they end here, with no window and no display.
  if (const std::optional<int> status = RunAutostartCommand(argc, argv)) return *status;
  // The launcher's token for this start, taken out of the environment while
  // the program has one thread: left there, Qt's Wayland plugin would use it
  // up at some later activation and unset it then, whatever threads run.
  // https://wayland.app/protocols/xdg-activation-v1
  const QString activationToken = qEnvironmentVariable("XDG_ACTIVATION_TOKEN");
  qunsetenv("XDG_ACTIVATION_TOKEN");
  // The fonts are read while the application connects to the display.
  FontPreload fonts;
  GuardedApplication app(argc, argv);
  InstallAccessibility();
  QApplication::setApplicationName(QStringLiteral("Tollimar"));
  QApplication::setApplicationDisplayName(QStringLiteral("Tollimar"));
  QApplication::setDesktopFileName(QStringLiteral("tollimar"));
  QApplication::setWindowIcon(Picture(QStringLiteral("tollimar")));
  // The program lives on while hidden in the tray and while an error box is
  // the only window: it ends when the main window is closed, and only then.
  QApplication::setQuitOnLastWindowClosed(false);

  // One program per settings directory: a start where one already runs
  // brings that one's window forward and ends, before it reads the settings
  // or connects.
  SingleInstance instance(SingleInstance::ServerName(QDir::currentPath()));
  if (instance.start(activationToken) == SingleInstance::Start::kForwarded) return 0;
  // A request while the window is still being created (an error box of
  // start-up runs the event loop) is answered once the window exists.
  std::optional<QString> raiseWhenCreated;
  QObject::connect(&instance, &SingleInstance::raiseRequested, &app, [&raiseWhenCreated](const QString& token) {
    if (Form1 != nullptr) {
      BringForward(*Form1, token);
    } else {
      raiseWhenCreated = token;
    }
  });

  fonts.wait();
  TForm1 form;
  Form1 = &form;
  // From the moment the program begins to quit, a later start is not
  // answered and runs itself: the window's close, or a quit of the session.
  QObject::connect(&form, &TForm1::closed, &instance, &SingleInstance::stopListening);
  QObject::connect(&app, &QCoreApplication::aboutToQuit, &instance, &SingleInstance::stopListening);
  QObject::connect(&form, &TForm1::closed, &app, &QApplication::quit, Qt::QueuedConnection);
  if (form.showAtStart()) {
    form.show();
    ActivateWithToken(form.windowHandle(), activationToken);
  }
  if (raiseWhenCreated) BringForward(form, *raiseWhenCreated);
  return QApplication::exec();
}
