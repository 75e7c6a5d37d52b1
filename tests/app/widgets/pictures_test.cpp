// The built-in pictures: every size a picture is built at ends up in its
// icon, a button's greyed picture is its disabled mode and not a picture of
// its own sizes, and a name that is not built in gives a null icon.
#include <QIcon>
#include <QTest>
#include <algorithm>

#include "app/widgets/pictures.h"

Q_DECLARE_METATYPE(QList<int>)

namespace {

QList<int> Widths(const QIcon& icon, QIcon::Mode mode) {
  QList<int> widths;
  for (const QSize& size : icon.availableSizes(mode)) widths.append(size.width());
  std::sort(widths.begin(), widths.end());
  return widths;
}

}  // namespace

class TestPictures : public QObject {
  Q_OBJECT

 private slots:
  void picturesHoldEverySizeBuilt_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QList<int>>("widths");
    QTest::newRow("window icon") << "tollimar" << QList<int>{16, 32, 64, 128};
    QTest::newRow("tray, normal") << "tray-normal" << QList<int>{16, 22, 24, 32, 48, 64};
    QTest::newRow("tray, failure") << "tray-failure" << QList<int>{16, 22, 24, 32, 48, 64};
    QTest::newRow("not built in") << "tray" << QList<int>{};
    QTest::newRow("a size alone is no name") << "16" << QList<int>{};
  }
  void picturesHoldEverySizeBuilt() {
    QFETCH(QString, name);
    QFETCH(QList<int>, widths);
    const QIcon icon = Picture(name);
    QCOMPARE(Widths(icon, QIcon::Normal), widths);
    QCOMPARE(icon.isNull(), widths.isEmpty());
    for (int width : widths) {
      QCOMPARE(icon.pixmap(QSize(width, width)).size(), QSize(width, width));
    }
  }

  void buttonsHaveTheirGreyedPictureForDisabled_data() {
    QTest::addColumn<QString>("name");
    for (const char* name : {"connect", "save", "hide", "quit"}) QTest::newRow(name) << name;
  }
  void buttonsHaveTheirGreyedPictureForDisabled() {
    QFETCH(QString, name);
    const QIcon icon = ButtonPicture(name);
    QCOMPARE(Widths(icon, QIcon::Normal), (QList<int>{16, 32}));
    QCOMPARE(Widths(icon, QIcon::Disabled), (QList<int>{16, 32}));
    const QImage normal = icon.pixmap(QSize(16, 16), QIcon::Normal).toImage();
    const QImage disabled = icon.pixmap(QSize(16, 16), QIcon::Disabled).toImage();
    QVERIFY(normal != disabled);
    QCOMPARE(disabled, Picture(QStringLiteral("btn-%1-disabled").arg(name)).pixmap(QSize(16, 16)).toImage());
  }
};

QTEST_MAIN(TestPictures)
#include "pictures_test.moc"
