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
#include <limits>
#include <variant>

#include "app/widgets/caption_fit.h"
#include "app/guarded_application.h"
#include "app/widgets/pictures.h"
#include "app/platform/platform.h"
#include "app/widgets/shadow_label.h"
#include "app/tray/status_notifier_item.h"
#include "app/widgets/spin_edit.h"
#include "app/tray/tray_icon.h"
#include "app/desktop/window_activation.h"
#include "app/desktop/window_placement.h"
#include "settings/settings_file.h"
#include "text/cp1251.h"
#include "update/activation.h"
#include "app/message_timer.h"
#include "app/network_watch.h"
#include "app/desktop/minimise_function.h"
#include "update/timer_period.h"

TForm1* Form1 = nullptr;

namespace {

// The window's client area never changes size.
constexpr int kClientWidth = 345;
constexpr int kClientHeight = 120;
// Where the window opens on the screen, when it fits there.
constexpr QPoint kDesignPosition(305, 188);
// The captions' face, best first: the design's narrow bitmap font is gone,
// and a condensed Cyrillic face comes nearest. Without these, fontconfig
// gives the desktop's own sans-serif face.
const QStringList kCaptionFamilies = {QStringLiteral("DejaVu Sans Condensed"), QStringLiteral("DejaVu Sans"),
                                      QStringLiteral("Liberation Sans")};
constexpr int kCaptionPoints = 8;
// How long a restore reported by the window manager must last to count as
// the user's (see changeEvent).
constexpr int kRestoreSettleMs = 1000;
// The status line shows one line as far as its width allows, a few dozen
// characters; a reply of up to a megabyte would make every repaint slow.
constexpr qsizetype kStatusLineChars = 1024;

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
    : QWidget(parent), environment_(std::move(environment)) {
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
  setFixedSize(kClientWidth, kClientHeight);
  PlaceOnScreen(this, kDesignPosition);
  // The controls are made in the captions' face: a face that fits needs no
  // second round of font changes through every control.
  QFont face;
  face.setFamilies(kCaptionFamilies);
  face.setPointSize(kCaptionPoints);
  setFont(face);

  auto place = [this](QWidget* widget, const char* name, int left, int top, int width, int height) {
    widget->setParent(this);
    widget->setObjectName(QString::fromLatin1(name));
    widget->setGeometry(left, top, width, height);
  };

  CheckBox3 = new QCheckBox(QStringLiteral("Робота по таймеру"));
  place(CheckBox3, "CheckBox3", 16, 8, 97, 17);

  RxSpinEdit1 = new WholeNumberSpinEdit;
  place(RxSpinEdit1, "RxSpinEdit1", 64, 24, 57, 21);
  RxSpinEdit1->setText(QStringLiteral("60"));
  RxSpinEdit1->lineEdit()->setAccessibleName(QStringLiteral("хвилин"));

  RxLabel1 = new ShadowLabel(QStringLiteral("хвилин"));
  place(RxLabel1, "RxLabel1", 16, 32, 37, 13);

  CheckBox1 = new QCheckBox(QStringLiteral("запуск в згорнутому стані"));
  place(CheckBox1, "CheckBox1", 168, 0, 177, 17);

  CheckBox2 = new QCheckBox(QStringLiteral("Підключення при старті"));
  place(CheckBox2, "CheckBox2", 168, 24, 153, 17);

  RxLabel3 = new ShadowLabel(QStringLiteral("Код домена"));
  place(RxLabel3, "RxLabel3", 0, 56, 62, 13);

  Edit3 = new QLineEdit;
  place(Edit3, "Edit3", 64, 48, 281, 21);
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
    int left;
    const char* caption;
    const char* picture;
  };
  const ButtonDesign buttons[] = {
      {&BitBtn1, "BitBtn1", 3, "Connect", "connect"},
      {&BitBtn2, "BitBtn2", 91, "Save", "save"},
      {&BitBtn4, "BitBtn4", 179, "Hide", "hide"},
      {&BitBtn3, "BitBtn3", 267, "Quit", "quit"},
  };
  for (const ButtonDesign& design : buttons) {
    auto* button = new QPushButton(ButtonPicture(QString::fromLatin1(design.picture)),
                                   QString::fromLatin1(design.caption));
    button->setIconSize(QSize(16, 16));
    place(button, design.name, design.left, 74, 75, 25);
    *design.button = button;
  }

  StatusBar1 = new QStatusBar;
  place(StatusBar1, "StatusBar1", 0, 101, kClientWidth, 19);
  // The bar would grow to its own minimum height and reach below the window.
  StatusBar1->setFixedHeight(19);
  // Its accessible name is the message itself; the description says what it is.
  StatusBar1->setAccessibleDescription(QStringLiteral("Стан"));

  // Each caption may take the room up to the next control on its right, or
  // to the window's edge.
  FitCaptions(this, face,
              {{CheckBox3, CheckBox1->x() - CheckBox3->x()},
               {RxLabel1, RxSpinEdit1->x() - RxLabel1->x()},
               {RxLabel3, Edit3->x() - RxLabel3->x()},
               {CheckBox1, kClientWidth - CheckBox1->x()},
               {CheckBox2, kClientWidth - CheckBox2->x()}});
}

void TForm1::createComponents() {
  RxTrayIcon1 = new TrayIcon({Picture(QStringLiteral("tray-normal")), Picture(QStringLiteral("tray-failure"))},
                             environment_.trayTiming, this);
  RxTrayIcon1->setObjectName(QStringLiteral("RxTrayIcon1"));
  if (environment_.tray) RxTrayIcon1->overrideTrayKind(*environment_.tray);
  RxTrayIcon1->setHint(QStringLiteral("Tollimar"));

  minimiseSettle_ = new QTimer(this);
  minimiseSettle_->setSingleShot(true);
  minimiseSettle_->setInterval(environment_.minimiseSettleMs);

  Timer1 = new MessageTimer(this);
  Timer1->setObjectName(QStringLiteral("Timer1"));
  // The timer's design state: stopped, one hour.
  Timer1->setEnabled(false);
  Timer1->setPeriod(MessageTimer::kDesignPeriod);

  networkWatch_ = new NetworkWatch(environment_.networkTiming, this);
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
  // A tray that appears takes in the window that was minimised for want of one.
  connect(RxTrayIcon1, &TrayIcon::trayAppeared, this, [this] {
    if (!RxTrayIcon1->isWaitingForTray()) return;
    // It goes in as a window Hide takes, not minimised: un-minimising a
    // window while it is hidden makes Qt's X11 window map itself behind the
    // widget's back, and a restore from the tray then raced with that.
    // https://doc.qt.io/qt-6/qwindow.html#setWindowStates
    if (isMinimized()) setWindowState(windowState() & ~Qt::WindowMinimized);
    RunGuarded([this] { AppEvents1Minimize(this); });
  });
  connect(minimiseSettle_, &QTimer::timeout, this, [this] {
    if (!isMinimized() || !isVisible() || RxTrayIcon1->isWaitingForTray()) return;
    RunGuarded([this] { AppEvents1Minimize(this); });
  });
  // The tray that held the icon is gone: the window comes back minimised,
  // with its taskbar entry, rather than being out of reach.
  connect(RxTrayIcon1, &TrayIcon::trayLost, this, [this] {
    RxTrayIcon1->setActive(false);
    waitForTray();
    show();
  });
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
    // a tray, the window starts minimised.
    AppEvents1Minimize(this);
    showAtStart_ = !RxTrayIcon1->isActive();
  }
  if (CheckBox2->isChecked()) BitBtn1Click(this);
}

void TForm1::BitBtn1Click(QObject* /*sender*/) {
  networkWatch_->updateRuns();
  const tollimar::Exchange exchange =
      environment_.exchange ? environment_.exchange : tollimar::Exchange(tollimar::PostActivationRequest);
  const tollimar::UpdateReport report =
      tollimar::RunAddressUpdate(environment_.activationAddress, ToCp1251(Edit3->text()), exchange);
  showStatus(QString::fromStdString(report.statusText), report.trayImage);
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

void TForm1::AppEvents1Minimize(QObject* /*sender*/) {
  RxTrayIcon1->startWatching();  // at start, this may be the first question about the trays
  if (!RxTrayIcon1->trayAvailable()) {
    // With no tray to hold it, a hidden program could never be reached
    // again: the window stays an ordinary minimised one, with its taskbar
    // entry, and goes into a tray that appears later.
    // Waiting first: the minimise below is the program's own, and must not
    // come back here as a minimise of the user's. On Wayland Qt reports the
    // window as not minimised at once (the compositor never says), and
    // each round would minimise it again.
    waitForTray();
    return;
  }
  RxTrayIcon1->setWaitingForTray(false);
  hide();
  SetMinimiseAllowed(this, false);
  RxTrayIcon1->setActive(true);
  // Hiding the window also takes its taskbar entry away.
}

void TForm1::waitForTray() {
  RxTrayIcon1->setWaitingForTray(true);
  SetMinimiseAllowed(this, true);
  if (!isMinimized()) setWindowState(windowState() | Qt::WindowMinimized);
}

void TForm1::RxTrayIcon1DblClick(QObject* /*sender*/) {
  RxTrayIcon1->setActive(false);
  RxTrayIcon1->setWaitingForTray(false);
  SetMinimiseAllowed(this, false);
  restoreWindow();
  // On Wayland the tray host's token for the click lets the compositor give
  // the window the focus.
  ActivateWithToken(windowHandle(), RxTrayIcon1->statusNotifierItem()->takeActivationToken());
}

void TForm1::BitBtn3Click(QObject* /*sender*/) { close(); }

void TForm1::bringForward() {
  if (RxTrayIcon1->isActive()) {
    RxTrayIcon1DblClick(this);
    return;
  }
  restoreWindow();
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
  const auto* change = static_cast<QWindowStateChangeEvent*>(event);
  if (!isMinimized()) {
    // Restored from the taskbar: no longer waiting to go into a tray. A
    // Wayland compositor never says whether the window is minimised (Qt
    // takes the first configure as a restore), so there the wait goes on.
    // https://wayland.app/protocols/xdg-shell#xdg_toplevel:request:set_minimized
    // mutter (GNOME, Budgie) maps a window that starts minimised as a
    // normal one first and minimises it just after, and Qt reports that as
    // a restore: only a window still restored once the window manager has
    // settled was restored by the user.
    if ((change->oldState() & Qt::WindowMinimized) && !OnWayland()) {
      QTimer::singleShot(kRestoreSettleMs, this, [this] {
        if (isMinimized() || !isVisible()) return;
        RxTrayIcon1->setWaitingForTray(false);
        SetMinimiseAllowed(this, false);
      });
    }
    return;
  }
  if (!(change->oldState() & Qt::WindowMinimized) && !RxTrayIcon1->isWaitingForTray()) {
    // Every minimise of the program takes it into the tray (one it made
    // itself while waiting for a tray is where it belongs already), once it
    // has stood for a moment: GNOME 48's mutter reports a window that it
    // maps as minimised (WM_STATE Iconic) for a moment before it shows it,
    // at the start and at every restore from the tray.
    // Hiding a window from inside its own state change also confuses some
    // window managers.
    // https://doc.qt.io/qt-6/qwidget.html#changeEvent
    minimiseSettle_->start();
  }
}

void TForm1::closeEvent(QCloseEvent* event) {
  RxTrayIcon1->setActive(false);
  event->accept();
  emit closed();
}
