// Where the main window opens: its design place when the window, frame
// included, fits on the screen's available area, otherwise as near as fits.
#include <QApplication>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

#include "app/Unit1.h"
#include "app/desktop/window_placement.h"
#include "app/guarded_application.h"

// Checks the window's opening position in two ways. A table feeds FitOnScreen, a pure calculation,
// with frame sizes and available areas, always starting from the place (305, 188). A second test
// then shows a real TForm1 and compares its frame with the area the primary screen reports. The
// main function creates the application object first, because the second test builds widgets.
class TestWindowPlacement : public QObject {
  Q_OBJECT

 private slots:
  void fitOnScreen_data() {
    QTest::addColumn<QSize>("frame");
    QTest::addColumn<QRect>("available");
    QTest::addColumn<QPoint>("place");
    const QSize frame(353, 147);  // the window with a frame as the design had it
    QTest::newRow("design place fits") << frame << QRect(0, 0, 1024, 768) << QPoint(305, 188);
    // The limits are 305 + 353 = 658 and 188 + 147 = 335, so this area is the smallest from the
    // origin that needs no move. The next two rows take one pixel off each side in turn.
    QTest::newRow("fits to the pixel") << frame << QRect(0, 0, 658, 335) << QPoint(305, 188);
    QTest::newRow("one pixel over on the right") << frame << QRect(0, 0, 657, 768) << QPoint(304, 188);
    QTest::newRow("one pixel over at the bottom") << frame << QRect(0, 0, 1024, 334) << QPoint(305, 187);
    QTest::newRow("scale 2 on 1024 x 768: overflow right") << frame << QRect(0, 0, 512, 384) << QPoint(159, 188);
    QTest::newRow("overflow bottom") << frame << QRect(0, 0, 800, 300) << QPoint(305, 153);
    QTest::newRow("overflow both ways") << frame << QRect(0, 0, 400, 200) << QPoint(47, 53);
    // 300 - 353 would give x = -53; the left edge wins, so the window's start stays visible and
    // its right side is cut off.
    QTest::newRow("screen narrower than the window") << frame << QRect(0, 0, 300, 768) << QPoint(0, 188);
    QTest::newRow("screen smaller than the window") << frame << QRect(0, 0, 300, 100) << QPoint(0, 0);
    QTest::newRow("panel on the left, fits") << frame << QRect(48, 0, 976, 768) << QPoint(305, 188);
    // The area's offset counts: its right edge is 48 + 464 = 512, and 512 - 353 = 159.
    QTest::newRow("panel on the left, overflow right") << frame << QRect(48, 0, 464, 384) << QPoint(159, 188);
    QTest::newRow("panel on top, overflow bottom") << frame << QRect(0, 30, 800, 300) << QPoint(305, 183);
    QTest::newRow("panel on top, smaller than the window") << frame << QRect(0, 30, 300, 100) << QPoint(0, 30);
    QTest::newRow("wide panel on the left covers the place") << frame << QRect(400, 0, 624, 768) << QPoint(400, 188);
    QTest::newRow("tall panel on top covers the place") << frame << QRect(0, 200, 1024, 568) << QPoint(305, 200);
    QTest::newRow("second screen to the right") << frame << QRect(1024, 0, 1280, 1024) << QPoint(1024, 188);
    // The area ends at x = 0, so the window moves left to 0 - 353 = -353; negative coordinates are
    // valid here.
    QTest::newRow("screen left of the origin") << frame << QRect(-1280, 0, 1280, 1024) << QPoint(-353, 188);
  }
  void fitOnScreen() {
    QFETCH(QSize, frame);
    QFETCH(QRect, available);
    QFETCH(QPoint, place);
    QCOMPARE(FitOnScreen(QPoint(305, 188), frame, available), place);
  }

  // The real window on this screen (the test runs at scale 1 and at scale
  // 2, where the offscreen screen of 800 x 800 leaves 400 x 400).
  void windowOpensOnTheScreen() {
    // Declared before the form, so the directory is removed only after the form is destroyed.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    FormEnvironment environment;
    environment.settingsPath = dir.filePath(QStringLiteral("tollimar.cfg")).toStdString();
    TForm1 form(environment);
    form.show();
    // The frame's geometry is read only once the window is exposed.
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    QVERIFY2(available.contains(form.frameGeometry()), qPrintable(QStringLiteral("window %1,%2 %3x%4 on %5x%6")
                                                                      .arg(form.frameGeometry().x())
                                                                      .arg(form.frameGeometry().y())
                                                                      .arg(form.frameGeometry().width())
                                                                      .arg(form.frameGeometry().height())
                                                                      .arg(available.width())
                                                                      .arg(available.height())));
    // Where the screen has room to spare around the design place, the
    // window is there.
    if (available.contains(QRect(QPoint(305, 188), form.frameGeometry().size() + QSize(100, 100)))) {
      // Reached only with 100 pixels to spare each way. On a 400 x 400 area, 305 + 100 already
      // passes the edge, so this check is skipped.
      QCOMPARE(form.pos(), QPoint(305, 188));
    }
  }
};

int main(int argc, char* argv[]) {
  GuardedApplication app(argc, argv);
  TestWindowPlacement test;
  return QTest::qExec(&test, argc, argv);
}

#include "window_placement_test.moc"
