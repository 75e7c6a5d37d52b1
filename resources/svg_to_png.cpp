// Build-time helper: renders an SVG picture into a square PNG of a given size,
// so the icon sizes the hicolor theme wants come from the one SVG we keep in
// the repository, with the same renderer the program itself uses.
//
//   tollimar_svg_to_png <input.svg> <output.png> <size>

#include <QImage>
#include <QPainter>
#include <QString>
#include <QSvgRenderer>

#include <charconv>
#include <cstdio>
#include <string_view>

namespace {

// Desktops ask for theme icons up to 512 pixels; anything beyond is a typo.
constexpr int kLargestSize = 1024;

int Fail(const char* what, const char* detail) {
  std::fprintf(stderr, "tollimar_svg_to_png: %s: %s\n", what, detail);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: tollimar_svg_to_png <input.svg> <output.png> <size>\n");
    return 2;
  }
  const std::string_view sizeText = argv[3];
  int size = 0;
  const auto [end, error] = std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), size);
  if (error != std::errc{} || end != sizeText.data() + sizeText.size() || size < 1 ||
      size > kLargestSize) {
    return Fail("size must be a whole number from 1 to 1024", argv[3]);
  }

  // No QGuiApplication: painting into a QImage needs none, and a build step
  // must not need a display or a platform plugin.
  QSvgRenderer renderer(QString::fromLocal8Bit(argv[1]));
  if (!renderer.isValid()) return Fail("cannot read the SVG picture", argv[1]);

  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  {
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    renderer.render(&painter, QRectF(0, 0, size, size));
  }
  if (!image.save(QString::fromLocal8Bit(argv[2]), "PNG")) {
    return Fail("cannot write the PNG picture", argv[2]);
  }
  return 0;
}
