// The same form as tollimar's window, and nothing of tollimar's own: the
// same standard controls in the same places and the same caption face, both
// from the form's own numbers (app/form_design.h), the same pictures (loaded
// the same way, from the same built-in PNGs), the same window icon and a
// tray icon made but not shown, as tollimar's is while its window is. No
// settings, no tray probing of its own, no single-instance socket, no
// placement, no caption fitting. bench/run holds tollimar's start-up and
// memory to it: the difference is what tollimar's own code costs. It prints
// nothing.
#include <QApplication>
#include <QCheckBox>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QToolButton>
#include <QWidget>

#include "app/form_design.h"
#include "app/widgets/pictures.h"
#include "app/widgets/spin_edit.h"

namespace {

void Place(QWidget* widget, QWidget* parent, const QRect& place) {
  widget->setParent(parent);
  widget->setGeometry(place);
}

}  // namespace

int main(int argc, char* argv[]) {
  namespace design = form_design;
  QApplication app(argc, argv);
  QApplication::setWindowIcon(Picture(QStringLiteral("tollimar")));

  QWidget window;
  window.setWindowTitle(QStringLiteral("same_form"));
  window.setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  window.setFixedSize(design::kClientSize);
  QFont face;
  QStringList families;
  for (const char* family : design::kCaptionFamilies) families << QString::fromLatin1(family);
  face.setFamilies(families);
  face.setPointSize(design::kCaptionPoints);
  window.setFont(face);

  Place(new QCheckBox(QStringLiteral("Робота по таймеру")), &window, design::kTimerBox);
  // The interval field: a line edit with an up and a down button beside it,
  // split as the spin field splits its room.
  auto* interval = new QWidget;
  Place(interval, &window, design::kIntervalField);
  const int buttonLeft = design::kIntervalField.width() - WholeNumberSpinEdit::kButtonWidth;
  const int upHeight = design::kIntervalField.height() / 2;
  Place(new QLineEdit(QStringLiteral("60")), interval, QRect(0, 0, buttonLeft, design::kIntervalField.height()));
  auto* up = new QToolButton;
  up->setArrowType(Qt::UpArrow);
  Place(up, interval, QRect(buttonLeft, 0, WholeNumberSpinEdit::kButtonWidth, upHeight));
  auto* down = new QToolButton;
  down->setArrowType(Qt::DownArrow);
  Place(down, interval, QRect(buttonLeft, upHeight, WholeNumberSpinEdit::kButtonWidth,
                              design::kIntervalField.height() - upHeight));
  Place(new QLabel(QStringLiteral("хвилин")), &window, design::kIntervalLabel);
  Place(new QCheckBox(QStringLiteral("запуск в згорнутому стані")), &window, design::kStartMinimisedBox);
  Place(new QCheckBox(QStringLiteral("Підключення при старті")), &window, design::kConnectAtStartBox);
  Place(new QLabel(QStringLiteral("Код домена")), &window, design::kCodeLabel);
  auto* code = new QLineEdit;
  code->setEchoMode(QLineEdit::Password);
  Place(code, &window, design::kCodeField);
  const struct {
    const char* caption;
    const char* picture;
    QRect place;
  } buttons[] = {{"Connect", "connect", design::kConnectButton},
                 {"Save", "save", design::kSaveButton},
                 {"Hide", "hide", design::kHideButton},
                 {"Quit", "quit", design::kQuitButton}};
  for (const auto& [caption, picture, place] : buttons) {
    auto* button = new QPushButton(ButtonPicture(QString::fromLatin1(picture)), QString::fromLatin1(caption));
    button->setIconSize(design::kButtonPicture);
    Place(button, &window, place);
  }
  auto* status = new QStatusBar;
  Place(status, &window, design::kStatusLine);
  status->setFixedHeight(design::kStatusLine.height());

  QSystemTrayIcon tray(Picture(QStringLiteral("tray-normal")));
  tray.setToolTip(QStringLiteral("Tollimar"));

  window.show();
  return QApplication::exec();
}
