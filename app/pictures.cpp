#include "app/pictures.h"

#include <QDir>
#include <QImage>
#include <QImageReader>
#include <QPixmap>
#include <QStringList>

namespace {

const QString kPictureDirectory = QStringLiteral(":/images");

// Adds every size of the picture to icon for the given mode.
void AddSizes(QIcon& icon, const QString& name, QIcon::Mode mode) {
  const QString prefix = name + QLatin1Char('-');
  const QString suffix = QStringLiteral(".png");
  const QDir directory(kPictureDirectory);
  for (const QString& file : directory.entryList({prefix + QLatin1Char('*') + suffix}, QDir::Files)) {
    // "btn-connect-16.png" names one size; "btn-connect-disabled-16.png"
    // is another picture.
    bool isSize = false;
    file.mid(prefix.size(), file.size() - prefix.size() - suffix.size()).toInt(&isSize);
    if (!isSize) continue;
    // Read as PNG, said outright: a reader left to find the format itself
    // first offers the file to every image format plugin, which loads them
    // all, and Qt's SVG library with them.
    QImageReader reader(directory.filePath(file), "png");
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
