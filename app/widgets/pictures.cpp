#include "app/widgets/pictures.h"

#include <QDirIterator>
#include <QImage>
#include <QImageReader>
#include <QPixmap>
#include <map>
#include <vector>

namespace {

const QString kPictureDirectory = QStringLiteral(":/images");

// The pictures built in, by name, each with the sizes it is held at:
// "btn-connect-16.png" is the 16-pixel size of "btn-connect", and
// "btn-connect-disabled-16.png" one of another picture. Read once, from the
// names alone; no pattern matching, which would bring in a regular
// expression engine just for this.
const std::map<QString, std::vector<int>>& Sizes() {
  static const std::map<QString, std::vector<int>> sizes = [] {
    std::map<QString, std::vector<int>> found;
    const QString suffix = QStringLiteral(".png");
    QDirIterator files(kPictureDirectory, QDir::Files);
    while (files.hasNext()) {
      const QString file = files.next().section(QLatin1Char('/'), -1);
      if (!file.endsWith(suffix)) continue;
      const qsizetype dash = file.lastIndexOf(QLatin1Char('-'));
      if (dash <= 0) continue;
      bool isSize = false;
      const int size = file.mid(dash + 1, file.size() - dash - 1 - suffix.size()).toInt(&isSize);
      if (isSize) found[file.left(dash)].push_back(size);
    }
    return found;
  }();
  return sizes;
}

// Adds every size of the picture to icon for the given mode.
void AddSizes(QIcon& icon, const QString& name, QIcon::Mode mode) {
  const auto picture = Sizes().find(name);
  if (picture == Sizes().end()) return;
  for (int size : picture->second) {
    // Read as PNG, said outright: a reader left to find the format itself
    // first offers the file to every image format plugin, which loads them
    // all, and Qt's SVG library with them.
    QImageReader reader(QStringLiteral("%1/%2-%3.png").arg(kPictureDirectory, name).arg(size), "png");
    reader.setAutoDetectImageFormat(false);
    const QImage image = reader.read();
    if (!image.isNull()) icon.addPixmap(QPixmap::fromImage(image), mode);
  }
}

}  // namespace

QIcon Picture(const QString& name) {
  QIcon icon;
  AddSizes(icon, name, QIcon::Normal);
  return icon;
}

QIcon ButtonPicture(const QString& name) {
  QIcon icon;
  AddSizes(icon, QStringLiteral("btn-") + name, QIcon::Normal);
  AddSizes(icon, QStringLiteral("btn-%1-disabled").arg(name), QIcon::Disabled);
  return icon;
}
