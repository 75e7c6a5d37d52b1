#pragma once
// A com.canonical.dbusmenu object whose menu has no entries. GNOME Shell's
// AppIndicator extension keeps only items that name such a menu, and drops
// the others a few seconds after they register; with no entries, its right
// click opens nothing.
// Protocol: https://github.com/AyatanaIndicators/libdbusmenu/blob/master/libdbusmenu-glib/dbus-menu.xml
#include <QDBusArgument>
#include <QDBusConnection>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariantMap>

// One entry of the layout: its id, its properties, its children (each a
// variant holding another entry).
struct DBusMenuLayoutItem {
  int id = 0;
  QVariantMap properties;
  QVariantList children;
};

// An entry's id with some of its properties.
struct DBusMenuItemProperties {
  int id = 0;
  QVariantMap properties;
};
using DBusMenuItemPropertiesList = QList<DBusMenuItemProperties>;

Q_DECLARE_METATYPE(DBusMenuLayoutItem)
Q_DECLARE_METATYPE(DBusMenuItemProperties)

QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuLayoutItem& item);
const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuLayoutItem& item);
QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuItemProperties& item);
const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuItemProperties& item);

class EmptyDBusMenu : public QObject {
  Q_OBJECT
 public:
  explicit EmptyDBusMenu(QDBusConnection bus, QObject* parent = nullptr);
  ~EmptyDBusMenu() override;

  // Where the menu is on the bus, for the item's Menu property.
  static QString Path();

  // Puts the menu on the bus at Path(); false when that fails.
  bool publish();

 private:
  QDBusConnection bus_;
  bool published_ = false;
};
