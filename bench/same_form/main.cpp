// The same form as tollimar's window, and nothing of tollimar's own: the
// same standard controls in the same places, the same caption face, the
// same pictures (loaded the same way, from the same built-in PNGs), the
// same window icon and a tray icon made but not shown, as tollimar's is
// while its window is. No settings, no tray probing of its own, no single-
// instance socket, no placement, no caption fitting. bench/run holds
// tollimar's start-up and memory to it: the difference is what tollimar's
// own code costs. It prints nothing.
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
#include <utility>

#include "app/widgets/pictures.h"

namespace {

void Place(QWidget* widget, QWidget* window, int left, int top, int width, int height) {
  widget->setParent(window);
  widget->setGeometry(left, top, width, height);
}

}  // namespace

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  QApplication::setWindowIcon(Picture(QStringLiteral("tollimar")));

  QWidget window;
  window.setWindowTitle(QStringLiteral("same_form"));
  window.setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  window.setFixedSize(345, 120);
  QFont face;
  face.setFamilies({QStringLiteral("DejaVu Sans Condensed"), QStringLiteral("DejaVu Sans"),
                    QStringLiteral("Liberation Sans")});
  face.setPointSize(8);
  window.setFont(face);

  Place(new QCheckBox(QStringLiteral("Робота по таймеру")), &window, 16, 8, 97, 17);
  // The interval field: a line edit with an up and a down button beside it.
  auto* interval = new QWidget;
  Place(interval, &window, 64, 24, 57, 21);
  Place(new QLineEdit(QStringLiteral("60")), interval, 0, 0, 44, 21);
  for (const auto& [arrow, top] : {std::pair{Qt::UpArrow, 0}, std::pair{Qt::DownArrow, 10}}) {
    auto* button = new QToolButton;
    button->setArrowType(arrow);
    Place(button, interval, 44, top, 13, top == 0 ? 10 : 11);
  }
  Place(new QLabel(QStringLiteral("хвилин")), &window, 16, 32, 37, 13);
  Place(new QCheckBox(QStringLiteral("запуск в згорнутому стані")), &window, 168, 0, 177, 17);
  Place(new QCheckBox(QStringLiteral("Підключення при старті")), &window, 168, 24, 153, 17);
  Place(new QLabel(QStringLiteral("Код домена")), &window, 0, 56, 62, 13);
  auto* code = new QLineEdit;
  code->setEchoMode(QLineEdit::Password);
  Place(code, &window, 64, 48, 281, 21);
  const char* const buttons[][2] = {{"Connect", "connect"}, {"Save", "save"}, {"Hide", "hide"}, {"Quit", "quit"}};
  int left = 3;
  for (const auto& [caption, picture] : buttons) {
    auto* button = new QPushButton(ButtonPicture(QString::fromLatin1(picture)), QString::fromLatin1(caption));
    button->setIconSize(QSize(16, 16));
    Place(button, &window, left, 74, 75, 25);
    left += 88;
  }
  auto* status = new QStatusBar;
  Place(status, &window, 0, 101, 345, 19);
  status->setFixedHeight(19);

  QSystemTrayIcon tray(Picture(QStringLiteral("tray-normal")));
  tray.setToolTip(QStringLiteral("Tollimar"));

  window.show();
  return QApplication::exec();
}
