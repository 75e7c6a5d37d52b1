#pragma once
// The main window and its handlers. The names are the window's fixed design
// names; nothing below app/ uses them.
//
//   Edit3        the domain code field (shows "*" for each character)
//   RxSpinEdit1  the interval field, whole minutes
//   CheckBox1    start minimised         CheckBox2  connect at start
//   CheckBox3    periodic update (work by timer)
//   RxLabel1     "хвилин" beside the interval   RxLabel3  "Код домена"
//   BitBtn1      Connect   BitBtn2 Save   BitBtn4 Hide   BitBtn3 Quit
//   StatusBar1   the status line
//   RxTrayIcon1  the tray icon: image 0 normal, 1 crossed out
//   Timer1       the periodic update's timer; its tick runs BitBtn1Click
//   (networkWatch_, not a design name: while CheckBox3 is checked, a change
//   of the network runs BitBtn1Click too)
//
//   FormCreate           the window is created: tray state, settings, start-up options
//   BitBtn1Click         one address update (Connect, every timer tick, a network change)
//   BitBtn2Click         Save the settings file
//   CheckBox3Click       keeps Timer1 in step with CheckBox3 and RxSpinEdit1
//   AppEvents1Minimize   Hide into the tray (the Hide button and every minimise)
//   RxTrayIcon1DblClick  Restore from the tray
//   BitBtn3Click         Quit
#include <QWidget>
#include <filesystem>
#include <string>

#include "app/tray/tray_icon.h"
#include "app/tray/tray_window_state.h"
#include "app/wake_timer.h"
#include "posix/clock.h"
#include "settings/settings_file.h"
#include "update/address_update.h"
#include "update/network_follow.h"
#include "update/outcome_announcement.h"

class QCheckBox;
class QLineEdit;
class QPushButton;
class QStatusBar;
class QTimer;
class MessageTimer;
class NetworkWatch;
class ShadowLabel;
class WholeNumberSpinEdit;
class WindowManagerWatch;

// Where the window talks to and where it keeps its settings, and the clock
// it counts on; tests aim these at a loopback server, a temporary directory
// and a clock they move by hand.
struct FormEnvironment {
  std::string activationAddress = tollimar::DefaultActivationAddress();
  std::filesystem::path settingsPath = tollimar::settings::kFileName;
  tollimar::Exchange exchange;  // empty: the real exchange
  // The trays the icon is shown on; null: the desktop's own. A test's stand-in
  // must live as long as the window.
  Trays* trays = nullptr;
  TrayWindowState::Timing trayTiming;  // how long the window and its icon wait on trays and window managers
  tollimar::NetworkFollow::Timing networkTiming;  // the quiet time before a check of the network, and the update gap
  // The one clock of the window's timed parts, and the wake timers they arm
  // on it: Timer1, the network watch and the tray state's waits.
  tollimar::Now now = tollimar::Clock::now;
  WakeTimers wakeTimers = MakeBootWakeTimer;
};

class TForm1 : public QWidget {
  Q_OBJECT
 public:
  explicit TForm1(FormEnvironment environment = {}, QWidget* parent = nullptr);
  ~TForm1() override;

  // False when start-up asked for the window not to be shown (start minimised).
  bool showAtStart() const { return showAtStart_; }

  // Brings the window forward from wherever it is: the tray, the taskbar or
  // behind other windows (a second start of the program asks for this).
  void bringForward();

  // Where the window is: on the screen, waiting for a tray, in the tray.
  const TrayWindowState& trayState() const { return trayState_; }

  QLineEdit* Edit3 = nullptr;
  WholeNumberSpinEdit* RxSpinEdit1 = nullptr;
  QCheckBox* CheckBox1 = nullptr;
  QCheckBox* CheckBox2 = nullptr;
  QCheckBox* CheckBox3 = nullptr;
  ShadowLabel* RxLabel1 = nullptr;
  ShadowLabel* RxLabel3 = nullptr;
  QPushButton* BitBtn1 = nullptr;
  QPushButton* BitBtn2 = nullptr;
  QPushButton* BitBtn3 = nullptr;
  QPushButton* BitBtn4 = nullptr;
  QStatusBar* StatusBar1 = nullptr;
  TrayIcon* RxTrayIcon1 = nullptr;
  MessageTimer* Timer1 = nullptr;

  void FormCreate(QObject* sender);
  void BitBtn1Click(QObject* sender);
  void BitBtn2Click(QObject* sender);
  void BitBtn3Click(QObject* sender);
  void CheckBox3Click(QObject* sender);
  void AppEvents1Minimize(QObject* sender);
  void RxTrayIcon1DblClick(QObject* sender);

 signals:
  // The window was closed: the program ends.
  void closed();

 protected:
  void changeEvent(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void createControls();
  void createComponents();
  void connectHandlers();
  void setTabOrder();
  void readSettings();
  void showStatus(const QString& text, int trayImage);
  // Starts watching the trays, once, and tells the tray state what there is.
  void watchTrays();
  // Feeds the tray state one event and carries out what it decides.
  template <typename Event>
  void runTray(Event event);
  // The tray adapter: brings the desktop to the tray state's view.
  void applyTrayState();
  void carryOut(TrayWindowState::Step step);
  // Un-minimised, shown, raised and asked to take the focus.
  void restoreWindow();
  // Hands the compositor the tray host's activation token (Wayland).
  void activateWithTrayToken();
  // Made when first asked.
  WindowManagerWatch* windowManager();
  // The show that waited for a window manager.
  void showNowManaged();

  FormEnvironment environment_;
  NetworkWatch* networkWatch_ = nullptr;
  bool showAtStart_ = true;
  TrayWindowState trayState_;
  // Wakes the tray state when one of its waits ends.
  WakeTimer* trayWake_ = nullptr;
  // Where the system gives no wake timer, the tray's waits still end, on
  // Qt's clock.
  QTimer* trayWakeFallback_ = nullptr;
  bool traysWatched_ = false;
  // What applyTrayState has told the window manager and the icon's clicks
  // of the tray state's view; the trays say where the icon is (placed()).
  // The difference from the view is what it does next.
  struct TrayToldSoFar {
    bool minimiseAllowed = false;
    bool iconWanted = false;
  } trayTold_;
  // The window's own changes while applyTrayState carries out a step come
  // back to it as events: their steps join its loop, in order.
  bool applyingTrayState_ = false;
  WindowManagerWatch* windowManager_ = nullptr;
  // A show waits for a window manager to keep the window minimised.
  bool showOnceManaged_ = false;
  QTimer* managerWait_ = nullptr;
  // Which outcomes a screen reader is told unasked.
  tollimar::OutcomeAnnouncement announcement_;
};

extern TForm1* Form1;
