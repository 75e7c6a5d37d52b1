#pragma once
// Keeps a hidden X11 window unmapped: a map of it by the window manager
// while the program holds it hidden (in the tray) is undone at once, with
// the withdrawal's notice sent again.
//
// A minimised window goes into the tray by being un-minimised (Qt maps it
// to clear the state) and hidden at once. xfwm4 takes the un-minimising map
// request, maps the window, and ignores every UnmapNotify that comes before
// its own map has been reported back to it (it takes them for its
// reparenting's): the program's withdrawal is lost, and the window stays on
// the screen beside its icon. Once the window is mapped, its unmap is
// heard.
// https://x.org/releases/X11R7.6/doc/xorg-docs/specs/ICCCM/icccm.html#Changing_Window_State
#include <QAbstractNativeEventFilter>
#include <QObject>

class QWidget;

class HiddenWindowGuard : public QObject, public QAbstractNativeEventFilter {
 public:
  // Guards window from now on; does nothing but on X11.
  explicit HiddenWindowGuard(QWidget* window);
  ~HiddenWindowGuard() override;

  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

 private:
  QWidget* window_;
  bool watching_ = false;
};
