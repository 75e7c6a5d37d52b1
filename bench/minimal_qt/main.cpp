// The floor for any Qt Widgets program: one empty window of the main
// window's size, shown, and the event loop. bench/run measures tollimar's
// start-up, memory and idle cost against it. It prints nothing.
#include <QApplication>
#include <QWidget>

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  QWidget window;
  window.setWindowTitle(QStringLiteral("minimal_qt"));
  window.resize(345, 120);
  window.show();
  return QApplication::exec();
}
