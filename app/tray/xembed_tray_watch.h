#pragma once
// Whether an X11 tray of the XEmbed kind is there, kept current from the X
// server's own events: a tray owns the selection _NET_SYSTEM_TRAY_S<screen>
// and announces itself with a MANAGER message on the root window; it is gone
// when the window that owns the selection is destroyed.
// https://specifications.freedesktop.org/systemtray-spec/latest/ar01s02.html
//
// QSystemTrayIcon::isSystemTrayAvailable() cannot stand in: Qt 6.4 keeps
// saying yes after the tray has gone, and asking the server on a timer
// would wake the program every few seconds while it sits in the tray.
#include <QAbstractNativeEventFilter>
#include <QObject>
#include <cstdint>

class XEmbedTrayWatch : public QObject, public QAbstractNativeEventFilter {
  Q_OBJECT
 public:
  explicit XEmbedTrayWatch(QObject* parent = nullptr);
  ~XEmbedTrayWatch() override;

  // False where the X server cannot be watched (not X11, or built without
  // XCB): then trayPresent() knows nothing.
  bool watching() const { return watching_; }
  bool trayPresent() const { return owner_ != 0; }
  // Whether the tray asks for a visual with an alpha channel
  // (_NET_SYSTEM_TRAY_VISUAL on its window, of depth 32).
  bool trayHasAlpha() const;

  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

 signals:
  void trayPresentChanged(bool present);
  // Another tray took the selection over from the one there was: an icon
  // docked in the old one goes to the new one.
  void trayReplaced();
  // The pointer entered or left a window of ours as the X server's core
  // crossing events tell it. Qt hears crossings through XInput 2 and drops
  // the core ones, which is all that a tray sends when it passes the
  // pointer on to an icon it draws itself (Cinnamon's, with XSendEvent).
  void crossing(std::uint32_t window, bool entered);

 private:
  // Looks the selection's owner up and follows its window's end.
  void findOwner();
  void setOwner(std::uint32_t owner);

  std::uint32_t selection_ = 0;  // the _NET_SYSTEM_TRAY_S<screen> atom
  std::uint32_t manager_ = 0;    // the MANAGER atom
  std::uint32_t visual_ = 0;     // the _NET_SYSTEM_TRAY_VISUAL atom
  std::uint32_t owner_ = 0;      // the tray's window, 0 while there is none
  bool watching_ = false;        // on X11 with a connection
};
