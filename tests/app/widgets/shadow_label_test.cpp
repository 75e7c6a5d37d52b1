// The labels' engraving: a highlight one pixel above and to the left of the
// text in a light palette, and none where it would smear light text on a
// dark window.
#include <QApplication>
#include <QImage>
#include <QStyle>
#include <QStyleFactory>
#include <QTest>
#include <memory>

#include "app/widgets/shadow_label.h"

namespace {

// A palette from its three colours that matter here.
QPalette Palette(QColor window, QColor text, QColor light) {
  QPalette palette(window);
  for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    palette.setColor(group, QPalette::Window, window);
    palette.setColor(group, QPalette::WindowText, text);
    palette.setColor(group, QPalette::Light, light);
  }
  return palette;
}

// Fusion's palette, and the dark one desktops commonly give it.
QPalette FusionLight() {
  std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
  return fusion->standardPalette();
}
QPalette FusionDark() {
  // QPalette computes Light and the other shades from the button colour.
  QPalette palette(QColor(0x35, 0x35, 0x35));
  palette.setColor(QPalette::WindowText, Qt::white);
  return palette;
}

// How far a pixel leans to yellow: the tinted highlights below are the only
// source of it, the windows and texts are grey.
int Yellowness(QRgb pixel) { return (qRed(pixel) + qGreen(pixel)) / 2 - qBlue(pixel); }

}  // namespace

class TestShadowLabel : public QObject {
  Q_OBJECT

 private slots:
  void shadowColour_data() {
    QTest::addColumn<QPalette>("palette");
    QTest::addColumn<bool>("engraved");
    QTest::newRow("Fusion light") << FusionLight() << true;
    QTest::newRow("classic face, white highlight") << Palette(0xd4d0c8, Qt::black, Qt::white) << true;
    QTest::newRow("Fusion dark") << FusionDark() << false;
    QTest::newRow("dark, highlight brighter than the text") << Palette(0x202020, 0xc0c0c0, Qt::white) << false;
    QTest::newRow("dark, highlight near the window") << Palette(0x2a2a2a, 0xeeeeee, 0x3a3a3a) << false;
    QTest::newRow("high contrast: white on black") << Palette(Qt::black, Qt::white, Qt::white) << false;
    // Dark text, but a highlight as loud as the text would compete with it.
    QTest::newRow("light, highlight as dark as the text") << Palette(0xf0f0f0, Qt::black, Qt::black) << false;
  }
  void shadowColour() {
    QFETCH(QPalette, palette);
    QFETCH(bool, engraved);
    const std::optional<QColor> shadow = EngravingShadow(palette, QPalette::Active);
    QCOMPARE(shadow.has_value(), engraved);
    if (engraved) QCOMPARE(*shadow, palette.color(QPalette::Active, QPalette::Light));
  }

  // Rendered: the engraving shows in a light palette, and in a dark one the
  // text stays a blend of text and window colour alone.
  void rendering_data() {
    QTest::addColumn<QPalette>("palette");
    QTest::addColumn<bool>("engraved");
    QTest::newRow("light, yellow highlight") << Palette(0xd4d0c8, Qt::black, 0xffff60) << true;
    QTest::newRow("dark, yellow highlight") << Palette(0x353535, Qt::white, 0xffff60) << false;
    QTest::newRow("dark, dim yellow highlight") << Palette(0x353535, Qt::white, 0x606000) << false;
  }
  void rendering() {
    QFETCH(QPalette, palette);
    QFETCH(bool, engraved);
    ShadowLabel label(QStringLiteral("Код домена"));
    label.setAutoFillBackground(true);
    label.setPalette(palette);
    QFont font = label.font();
    font.setPointSize(14);
    label.setFont(font);
    label.resize(label.sizeHint() + QSize(4, 4));
    const QImage image = label.grab().toImage().convertToFormat(QImage::Format_RGB32);
    int tinted = 0;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) tinted += Yellowness(image.pixel(x, y)) > 24 ? 1 : 0;
    }
    if (engraved) {
      QVERIFY2(tinted > 0, "no engraving in a light palette");
    } else {
      QCOMPARE(tinted, 0);
    }
  }
};

QTEST_MAIN(TestShadowLabel)
#include "shadow_label_test.moc"
