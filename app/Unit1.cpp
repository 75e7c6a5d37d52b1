#include "app/Unit1.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QLineEdit>
#include <QProxyStyle>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QSignalBlocker>
#include <QStatusBar>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <limits>
#include <variant>

#include "app/accessibility/accessibility.h"
#include "app/desktop/hidden_window_guard.h"
#include "app/desktop/minimise_function.h"
#include "app/desktop/window_manager_watch.h"
#include "app/desktop/window_activation.h"
#include "app/desktop/window_placement.h"
#include "app/form_design.h"
#include "app/guarded_application.h"
#include "app/message_timer.h"
#include "app/network_watch.h"
#include "app/platform/platform.h"
#include "app/tray/tray_icon.h"
#include "app/widgets/caption_fit.h"
#include "app/widgets/pictures.h"
#include "app/widgets/shadow_label.h"
#include "app/widgets/spin_edit.h"
#include "settings/settings_file.h"
#include "text/cp1251.h"
#include "update/activation.h"
#include "update/timer_period.h"

TForm1* Form1 = nullptr;

namespace {

// The status line shows one line as far as its width allows, a few dozen
// characters; a reply of up to a megabyte would make every repaint slow.
constexpr qsizetype kStatusLineChars = 1024;
// How long a minimised window that is to be shown waits for a window
// manager (one restarting takes a second or two).
constexpr std::chrono::milliseconds kWindowManagerWait{5000};

// The code field shows "*" for each character, whatever the style's own
// password character is.
// https://doc.qt.io/qt-6/qstyle.html#StyleHint-enum
class StarPasswordStyle : public QProxyStyle {
 public:
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* returnData) const override {
    if (hint == SH_LineEdit_PasswordCharacter) return '*';
    return QProxyStyle::styleHint(hint, option, widget, returnData);
  }
};

QString FromCp1251(const std::string& bytes) {
  return QString::fromStdString(tollimar::text::Cp1251ToUtf8(bytes));
}

std::string ToCp1251(const QString& text) { return tollimar::text::Utf8ToCp1251(text.toStdString()); }

}  // namespace

TForm1::TForm1(FormEnvironment environment, QWidget* parent)
    : QWidget(parent),
      environment_(std::move(environment)),
      trayState_(environment_.trayTiming, /*windowManagerReportsRestores=*/!OnWayland(), environment_.now) {
  createControls();
  createComponents();
  setTabOrder();
  connectHandlers();
  // An error while the window is being created ends FormCreate and is
  // shown, and the program goes on.
  RunGuarded([this] { FormCreate(this); });
}

TForm1::~TForm1() {
  if (Form1 == this) Form1 = nullptr;
}

void TForm1::createControls() {
  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(QStringLiteral("Tollimar"));
  // A small caption bar without system menu or caption-bar buttons. (A
  // title bar that Qt's Wayland plugin draws itself ignores these flags.)
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  setFixedSize(form_design::kClientSize);
  PlaceOnScreen(this, form_design::kDesignPosition);
  // The controls are made in the captions' face: a face that fits needs no
  // second round of font changes through every control.
  QFont face;
  QStringList families;
  for (const char* family : form_design::kCaptionFamilies) families << QString::fromLatin1(family);
  face.setFamilies(families);
  face.setPointSize(form_design::kCaptionPoints);
  setFont(face);

  auto place = [this](QWidget* widget, const char* name, const QRect& design) {
    widget->setParent(this);
    widget->setObjectName(QString::fromLatin1(name));
    widget->setGeometry(design);
  };

  CheckBox3 = new QCheckBox(QStringLiteral("Робота по таймеру"));
  place(CheckBox3, "CheckBox3", form_design::kTimerBox);

  RxSpinEdit1 = new WholeNumberSpinEdit;
  place(RxSpinEdit1, "RxSpinEdit1", form_design::kIntervalField);
  RxSpinEdit1->setText(QStringLiteral("60"));
  RxSpinEdit1->lineEdit()->setAccessibleName(QStringLiteral("хвилин"));

  RxLabel1 = new ShadowLabel(QStringLiteral("хвилин"));
  place(RxLabel1, "RxLabel1", form_design::kIntervalLabel);

  CheckBox1 = new QCheckBox(QStringLiteral("запуск в згорнутому стані"));
  place(CheckBox1, "CheckBox1", form_design::kStartMinimisedBox);

  CheckBox2 = new QCheckBox(QStringLiteral("Підключення при старті"));
  place(CheckBox2, "CheckBox2", form_design::kConnectAtStartBox);

  RxLabel3 = new ShadowLabel(QStringLiteral("Код домена"));
  place(RxLabel3, "RxLabel3", form_design::kCodeLabel);

  Edit3 = new QLineEdit;
  place(Edit3, "Edit3", form_design::kCodeField);
  Edit3->setEchoMode(QLineEdit::Password);
  Edit3->setStyle(new StarPasswordStyle);
  Edit3->style()->setParent(Edit3);
  Edit3->setMaxLength(std::numeric_limits<int>::max());  // the code has no length limit
  // Line breaks and Ctrl-Z would split the code's line in the settings file,
  // so that it no longer reads back as saved: a paste holding them is refused.
  Edit3->setValidator(new QRegularExpressionValidator(
      QRegularExpression(QStringLiteral("[^\\r\\n\\x{1A}]*")), Edit3));
  Edit3->setAccessibleName(QStringLiteral("Код домена"));

  struct ButtonDesign {
    QPushButton** button;
    const char* name;
    QRect place;
    const char* caption;
    const char* picture;
  };
  const ButtonDesign buttons[] = {
      {&BitBtn1, "BitBtn1", form_design::kConnectButton, "Connect", "connect"},
      {&BitBtn2, "BitBtn2", form_design::kSaveButton, "Save", "save"},
      {&BitBtn4, "BitBtn4", form_design::kHideButton, "Hide", "hide"},
      {&BitBtn3, "BitBtn3", form_design::kQuitButton, "Quit", "quit"},
  };
  for (const ButtonDesign& design : buttons) {
    auto* button = new QPushButton(ButtonPicture(QString::fromLatin1(design.picture)),
                                   QString::fromLatin1(design.caption));
    button->setIconSize(form_design::kButtonPicture);
    place(button, design.name, design.place);
    *design.button = button;
  }

  StatusBar1 = new QStatusBar;
  place(StatusBar1, "StatusBar1", form_design::kStatusLine);
  // The bar would grow to its own minimum height and reach below the window.
  StatusBar1->setFixedHeight(form_design::kStatusLine.height());
  // Its accessible name is the message itself; the description says what it is.
  StatusBar1->setAccessibleDescription(QStringLiteral("Стан"));

  // Each caption may take the room up to the next control on its right, or
  // to the window's edge.
  FitCaptions(this, face,
              {{CheckBox3, CheckBox1->x() - CheckBox3->x()},
               {RxLabel1, RxSpinEdit1->x() - RxLabel1->x()},
               {RxLabel3, Edit3->x() - RxLabel3->x()},
               {CheckBox1, form_design::kClientSize.width() - CheckBox1->x()},
               {CheckBox2, form_design::kClientSize.width() - CheckBox2->x()}});
}

void TForm1::createComponents() {
  RxTrayIcon1 = new TrayIcon({Picture(QStringLiteral("tray-normal")), Picture(QStringLiteral("tray-failure"))},
                             environment_.trays, this);
  RxTrayIcon1->setObjectName(QStringLiteral("RxTrayIcon1"));
  RxTrayIcon1->setWantedBy([this] { return trayState_.view().iconWanted; });
  RxTrayIcon1->setHint(QStringLiteral("Tollimar"));

  // A window manager's map of the window while it is hidden is undone.
  new HiddenWindowGuard(this);
  trayWake_ = environment_.wakeTimers(this);
  trayWakeFallback_ = new QTimer(this);
  trayWakeFallback_->setSingleShot(true);
  managerWait_ = new QTimer(this);
  managerWait_->setSingleShot(true);
  managerWait_->setInterval(kWindowManagerWait);
  connect(managerWait_, &QTimer::timeout, this, &TForm1::showNowManaged);
  // The trays are watched from the first turn of the event loop, or from
  // the first question about them: asking the session bus and the X server
  // is nothing a window that is about to show needs to wait for.
  QTimer::singleShot(0, this, &TForm1::watchTrays);

  Timer1 = new MessageTimer(environment_.now, environment_.wakeTimers, this);
  Timer1->setObjectName(QStringLiteral("Timer1"));
  // The timer's design state: stopped, one hour.
  Timer1->setEnabled(false);
  Timer1->setPeriod(MessageTimer::kDesignPeriod);

  networkWatch_ = new NetworkWatch(environment_.networkTiming, environment_.now, environment_.wakeTimers, this);
}

void TForm1::setTabOrder() {
  // Tab order of the design: Connect, code, Save, the two start-up boxes,
  // Quit, Hide, interval, timer box.
  QWidget* order[] = {BitBtn1,   Edit3, BitBtn2, CheckBox1,   CheckBox2,
                      BitBtn3,   BitBtn4, RxSpinEdit1, CheckBox3};
  for (std::size_t i = 1; i < std::size(order); ++i) QWidget::setTabOrder(order[i - 1], order[i]);
}

void TForm1::connectHandlers() {
  // Each binding runs its handler guarded: an error ends the handler and
  // shows the error box right here, before it could unwind through Qt.
  auto bind = [this](auto* source, auto signal, void (TForm1::*handler)(QObject*)) {
    connect(source, signal, this, [this, source, handler] { RunGuarded([&] { (this->*handler)(source); }); });
  };
  bind(BitBtn1, &QPushButton::clicked, &TForm1::BitBtn1Click);
  bind(BitBtn2, &QPushButton::clicked, &TForm1::BitBtn2Click);
  bind(BitBtn3, &QPushButton::clicked, &TForm1::BitBtn3Click);
  bind(BitBtn4, &QPushButton::clicked, &TForm1::AppEvents1Minimize);
  // The box's event fires on every change of its state, by the user or by the program.
  bind(CheckBox3, &QCheckBox::toggled, &TForm1::CheckBox3Click);
  bind(RxSpinEdit1, &WholeNumberSpinEdit::changed, &TForm1::CheckBox3Click);
  bind(Timer1, &MessageTimer::tick, &TForm1::BitBtn1Click);
  bind(networkWatch_, &NetworkWatch::changed, &TForm1::BitBtn1Click);
  bind(RxTrayIcon1, &TrayIcon::doubleClicked, &TForm1::RxTrayIcon1DblClick);
  // The trays and the window manager feed the tray state; it decides.
  Trays* trays = RxTrayIcon1->trays();
  connect(trays, &Trays::presenceChanged, this,
          [this, trays] { runTray([&] { trayState_.onTrays(trays->presence()); }); });
  connect(trays, &Trays::hostCameAnew, this, [this] { runTray([&] { trayState_.onHostCameAnew(); }); });
  connect(trays, &Trays::iconSeen, this, [this] { runTray([&] { trayState_.onIconSeen(); }); });
  connect(trays, &Trays::iconDropped, this, [this] { runTray([&] { trayState_.onIconDropped(); }); });
  auto wake = [this, trays] {
    trays->afterAnswersOnTheirWay([this] {
      runTray([&] { trayState_.onWake({.minimised = isMinimized(), .visible = isVisible()}); });
    });
  };
  connect(trayWake_, &WakeTimer::woke, this, wake);
  connect(trayWakeFallback_, &QTimer::timeout, this, wake);
}

void TForm1::FormCreate(QObject* /*sender*/) {
  RxTrayIcon1->setHint(QStringLiteral("Запуск"));
  RxTrayIcon1->setImageIndex(0);
  readSettings();
}

void TForm1::readSettings() {
  namespace settings = tollimar::settings;
  const settings::ReadResult result = settings::ReadSettingsFile(environment_.settingsPath);
  if (!result.exists) return;
  // The controls are set with their handlers held off, and CheckBox3Click
  // runs here, where setting a control would have run it: when the interval
  // field's text changes (the timer takes the new period, and stays stopped
  // while the box is clear) and when the timer box's state changes (the
  // timer starts with the interval read so far, or stops). An error of the
  // handler (the timer cannot start) ends the reading like an error of the
  // file itself.
  const QSignalBlocker holdInterval(RxSpinEdit1);
  const QSignalBlocker holdTimerBox(CheckBox3);
  for (const settings::Effect& effect : result.effects) {
    if (const auto* domain = std::get_if<settings::DomainCode>(&effect)) {
      Edit3->setText(FromCp1251(domain->code));
    } else if (const auto* interval = std::get_if<settings::Interval>(&effect)) {
      const QString text = QString::number(interval->minutes);
      if (text != RxSpinEdit1->text()) {
        RxSpinEdit1->setText(text);
        CheckBox3Click(RxSpinEdit1);
      }
    } else if (const auto* options = std::get_if<settings::Options>(&effect)) {
      CheckBox1->setChecked(options->startMinimised);
      CheckBox2->setChecked(options->connectAtStart);
      if (options->periodicUpdate != CheckBox3->isChecked()) {
        CheckBox3->setChecked(options->periodicUpdate);
        CheckBox3Click(CheckBox3);
      }
    }
  }
  if (result.error) throw settings::SettingsError(*result.error);

  if (CheckBox1->isChecked()) {
    // Start minimised: into the tray, where the window is not shown; without
    // a tray, the window starts minimised. While the trays have not answered
    // yet, nothing is shown: the tray state shows the window, minimised,
    // if no tray turns up.
    watchTrays();
    AppEvents1Minimize(this);
    showAtStart_ = !trayState_.inTray() && !trayState_.hidePending();
  }
  if (CheckBox2->isChecked()) BitBtn1Click(this);
}

void TForm1::BitBtn1Click(QObject* sender) {
  // Every update, the network watch's own too: it then knows what this one
  // saw of the network.
  networkWatch_->updateRuns();
  const tollimar::Exchange exchange =
      environment_.exchange ? environment_.exchange : tollimar::Exchange(tollimar::PostActivationRequest);
  const tollimar::UpdateReport report =
      tollimar::RunAddressUpdate(environment_.activationAddress, ToCp1251(Edit3->text()), exchange);
  showStatus(QString::fromStdString(report.statusText), report.trayImage);
  // A screen reader hears the outcome unasked: the status line changes quietly.
  const auto starter = sender == BitBtn1 ? tollimar::UpdateStarter::kUser : tollimar::UpdateStarter::kProgram;
  if (announcement_.onOutcome(starter, {.shown = isVisible(), .active = isActiveWindow()}, report.statusText)) {
    Announce(this, StatusBar1->currentMessage());
  }
}

void TForm1::showStatus(const QString& text, int trayImage) {
  StatusBar1->showMessage(text.left(kStatusLineChars));
  RxTrayIcon1->setHint(text);
  RxTrayIcon1->setImageIndex(trayImage);
}

void TForm1::BitBtn2Click(QObject* /*sender*/) {
  tollimar::settings::SavedSettings values;
  values.domainCode = ToCp1251(Edit3->text());
  values.minutes = RxSpinEdit1->value();
  values.startMinimised = CheckBox1->isChecked();
  values.connectAtStart = CheckBox2->isChecked();
  values.periodicUpdate = CheckBox3->isChecked();
  tollimar::settings::WriteSettingsFile(environment_.settingsPath, values);
}

void TForm1::CheckBox3Click(QObject* /*sender*/) {
  // With the periodic update on, the program also follows the network: a
  // new network is told to the service within seconds, not at the next tick.
  networkWatch_->setEnabled(CheckBox3->isChecked());
  Timer1->setPeriod(tollimar::PeriodForInterval(RxSpinEdit1->value()));
  Timer1->setEnabled(CheckBox3->isChecked());
}

// Into the tray; with no tray to hold it, the window stays an ordinary
// minimised one, with its taskbar entry, and goes into a tray that appears
// later.
void TForm1::AppEvents1Minimize(QObject* /*sender*/) {
  runTray([&] { trayState_.hide(); });
}

void TForm1::RxTrayIcon1DblClick(QObject* /*sender*/) {
  runTray([&] { trayState_.restoreFromTray(); });
  activateWithTrayToken();
}

// On Wayland the tray host's token for its last click lets the compositor
// give the window the focus.
void TForm1::activateWithTrayToken() {
  ActivateWithToken(windowHandle(), RxTrayIcon1->trays()->takeActivationToken());
}

void TForm1::BitBtn3Click(QObject* /*sender*/) { close(); }

// The tray state decides the window's steps (out of the tray as after a
// double click on the icon); out of the tray, the tray host's token goes
// with them, as after a double click.
void TForm1::bringForward() {
  const bool fromTray = trayState_.inTray();
  runTray([&] { trayState_.bringForward(); });
  if (fromTray) activateWithTrayToken();
}

void TForm1::watchTrays() {
  if (traysWatched_) return;
  traysWatched_ = true;
  RxTrayIcon1->trays()->watch();
  runTray([&] { trayState_.onTrays(RxTrayIcon1->trays()->presence()); });
}

template <typename Event>
void TForm1::runTray(Event event) {
  event();
  applyTrayState();
}

// Brings the desktop to the tray state's view, in the order the desktop
// needs: what comes before the window's steps, the steps, what comes after
// them. The window's own changes on the way (a minimise, a restore) come
// back here as events while this runs: their steps are carried out by the
// loop below, in order.
void TForm1::applyTrayState() {
  if (applyingTrayState_) return;
  applyingTrayState_ = true;
  TrayToldSoFar& told = trayTold_;
  Trays* trays = RxTrayIcon1->trays();
  for (;;) {
    const TrayWindowState::View want = trayState_.view();
    // A window manager refuses to minimise a window without the minimise
    // function: it is given before the window is minimised. It is taken
    // away only once the window has gone (below): xfwm4 shows a minimised
    // window that loses it, and would show the window that is going into
    // the tray.
    if (want.minimiseAllowed && !told.minimiseAllowed) {
      told.minimiseAllowed = true;
      SetMinimiseAllowed(this, true);
    }
    // The icon goes before the window comes back, and comes once the window
    // has gone.
    if (want.iconOn == TrayKind::kNone && trays->placed() != TrayKind::kNone) trays->place(TrayKind::kNone);
    if (!want.iconWanted && told.iconWanted) {
      told.iconWanted = false;
      RxTrayIcon1->countClicksAfresh();
    }
    const std::vector<TrayWindowState::Step> steps = trayState_.takeSteps();
    if (steps.empty()) break;
    for (const TrayWindowState::Step step : steps) carryOut(step);
  }
  applyingTrayState_ = false;
  const TrayWindowState::View want = trayState_.view();
  if (!want.minimiseAllowed && told.minimiseAllowed) {
    told.minimiseAllowed = false;
    SetMinimiseAllowed(this, false);
  }
  if (want.iconWanted && !told.iconWanted) {
    told.iconWanted = true;
    RxTrayIcon1->countClicksAfresh();
  }
  if (want.iconOn != trays->placed()) trays->place(want.iconOn);
  // A Hide waits for the trays' first answer: they are asked now.
  if (trayState_.hidePending()) watchTrays();
  trayWakeFallback_->stop();
  if (const auto wake = trayState_.nextWake()) {
    if (!trayWake_->wakeAt(*wake)) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake - environment_.now());
      trayWakeFallback_->start(std::max(left, std::chrono::milliseconds::zero()));
    }
  } else {
    trayWake_->cancel();
  }
}

WindowManagerWatch* TForm1::windowManager() {
  if (windowManager_ == nullptr) {
    windowManager_ = new WindowManagerWatch(this);
    connect(windowManager_, &WindowManagerWatch::started, this, &TForm1::showNowManaged);
  }
  return windowManager_;
}

void TForm1::showNowManaged() {
  if (!showOnceManaged_) return;
  showOnceManaged_ = false;
  managerWait_->stop();
  if (!trayState_.inTray()) show();
}

void TForm1::carryOut(TrayWindowState::Step step) {
  using Step = TrayWindowState::Step;
  // Any other step settles where the window is.
  if (step != Step::kShow && step != Step::kMinimise) {
    showOnceManaged_ = false;
    managerWait_->stop();
  }
  switch (step) {
    case Step::kWithdraw:
      // Hiding the window also takes its taskbar entry away.
      hide();
      break;
    case Step::kMinimise:
      if (!isMinimized()) setWindowState(windowState() | Qt::WindowMinimized);
      break;
    case Step::kShow:
      // A minimised window mapped while no window manager runs would be on
      // the screen as it is: it waits for one (a shell restarting), a few
      // seconds at most, and is shown then.
      if (isMinimized() && OnX11() && !windowManager()->running()) {
        showOnceManaged_ = true;
        managerWait_->start();
        break;
      }
      show();
      break;
    case Step::kClearMinimise:
      if (isMinimized()) setWindowState(windowState() & ~Qt::WindowMinimized);
      break;
    case Step::kRestore:
      restoreWindow();
      break;
  }
}

void TForm1::restoreWindow() {
  if (isMinimized()) setWindowState(windowState() & ~Qt::WindowMinimized);
  show();
  raise();
  // A window manager ignores activation of an unmapped window: ask again now
  // that it is mapped.
  // https://doc.qt.io/qt-6/qwidget.html#activateWindow
  activateWindow();
}

void TForm1::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() != QEvent::WindowStateChange) return;
  // Hiding a window from inside its own state change confuses some window
  // managers: a minimise goes into the tray only after it has stood, from
  // the tray state's wake.
  // https://doc.qt.io/qt-6/qwidget.html#changeEvent
  const bool wasMinimised = static_cast<QWindowStateChangeEvent*>(event)->oldState() & Qt::WindowMinimized;
  runTray([&] { trayState_.onWindowState(isMinimized(), wasMinimised); });
}

void TForm1::closeEvent(QCloseEvent* event) {
  runTray([&] { trayState_.close(); });
  event->accept();
  emit closed();
}
