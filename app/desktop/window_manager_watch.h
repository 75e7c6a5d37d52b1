#pragma once
// Whether an X11 window manager runs: the owner of the selection
// WM_S<screen>, which a window manager takes as it starts and announces with
// a MANAGER message on the root window.
// https://x.org/releases/X11R7.6/doc/xorg-docs/specs/ICCCM/icccm.html#Communication_with_the_Window_Manager_by_Means_of_Selections
//
// A minimised window that is mapped while none runs (one restarting, as
// Cinnamon's shell does) is simply on the screen: nothing is there to keep
// it minimised.
#include <QAbstractNativeEventFilter>
#include <QObject>
#include <cstdint>

class WindowManagerWatch : public QObject, public QAbstractNativeEventFilter {
  Q_OBJECT
 public:
  explicit WindowManagerWatch(QObject* parent = nullptr);
  ~WindowManagerWatch() override;

  // True where it cannot be told (not X11, or built without XCB).
  bool running() const;

  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

 signals:
  // A window manager took the selection.
  void started();

 private:
  std::uint32_t selection_ = 0;  // the WM_S<screen> atom
  std::uint32_t manager_ = 0;    // the MANAGER atom
  bool watching_ = false;
};
