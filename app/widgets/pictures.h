#pragma once
// The program's pictures, built into it as PNGs at the sizes it shows them
// (resources/pictures.cmake renders them from the SVGs when it is built).
#include <QIcon>
#include <QString>

// The icon of one picture, e.g. "tray-normal": every size the program
// holds of it, :/images/<name>-<size>.png. A null icon when there is none.
QIcon Picture(const QString& name);

// A button's picture, e.g. "connect", with its greyed version for the
// disabled button.
QIcon ButtonPicture(const QString& name);
