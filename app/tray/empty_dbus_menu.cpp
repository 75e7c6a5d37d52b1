/*
 * Answers com.canonical.dbusmenu calls on the bus with a menu that holds no entries. EmptyDBusMenu
 * keeps the connection and whether it is published; the adaptor it creates as its child carries
 * the interface and has no state of its own. The constructor prepares the types and the adaptor,
 * and publish() then exports them, after which Qt D-Bus turns incoming calls into the adaptor's
 * slots and packs structured replies with the stream operators.
 */
#include "app/tray/empty_dbus_menu.h"

#include <QDBusAbstractAdaptor>
#include <QDBusMetaType>
#include <QDBusVariant>

namespace {

const QString kMenuPath = QStringLiteral("/MenuBar");
// The protocol's version this menu speaks.
constexpr uint kProtocolVersion = 3;

// The static's initialiser runs once per process, however many menus are built. The list type
// needs its own registration besides its element's.
void RegisterMenuTypes() {
  static const bool registered = [] {
    qDBusRegisterMetaType<DBusMenuLayoutItem>();
    qDBusRegisterMetaType<DBusMenuItemProperties>();
    qDBusRegisterMetaType<DBusMenuItemPropertiesList>();
    return true;
  }();
  Q_UNUSED(registered);
}

}  // namespace

QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuLayoutItem& item) {
  argument.beginStructure();
  argument << item.id << item.properties;
  // The element type is named up front because an empty array still needs a signature: the whole
  // entry travels as (ia{sv}av).
  argument.beginArray(qMetaTypeId<QDBusVariant>());
  for (const QVariant& child : item.children) argument << QDBusVariant(child);
  argument.endArray();
  argument.endStructure();
  return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuLayoutItem& item) {
  argument.beginStructure();
  argument >> item.id >> item.properties;
  // Reading appends, so children already in the target must go first.
  item.children.clear();
  argument.beginArray();
  while (!argument.atEnd()) {
    QDBusVariant child;
    argument >> child;
    item.children.append(child.variant());
  }
  argument.endArray();
  argument.endStructure();
  return argument;
}

QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuItemProperties& item) {
  argument.beginStructure();
  argument << item.id << item.properties;
  argument.endStructure();
  return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuItemProperties& item) {
  argument.beginStructure();
  argument >> item.id >> item.properties;
  argument.endStructure();
  return argument;
}

// The menu's interface: a root entry (id 0) without children, and nothing
// that any call could change.
class EmptyDBusMenuAdaptor : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "com.canonical.dbusmenu")
  Q_PROPERTY(uint Version READ version)
  Q_PROPERTY(QString TextDirection READ textDirection)
  Q_PROPERTY(QString Status READ status)
  Q_PROPERTY(QStringList IconThemePath READ iconThemePath)

 public:
  explicit EmptyDBusMenuAdaptor(QObject* parent) : QDBusAbstractAdaptor(parent) {}

  uint version() const { return kProtocolVersion; }
  QString textDirection() const { return QStringLiteral("ltr"); }
  QString status() const { return QStringLiteral("normal"); }
  QStringList iconThemePath() const { return {}; }

 public slots:
  // Qt sends the return value first and the non-const reference after it: revision 0, then the
  // root. Any parentId gets that same root.
  uint GetLayout(int /*parentId*/, int /*recursionDepth*/, const QStringList& /*propertyNames*/,
                 DBusMenuLayoutItem& layout) {
    layout = DBusMenuLayoutItem{0, {{QStringLiteral("children-display"), QStringLiteral("submenu")}}, {}};
    return 0;  // the layout's revision: it never changes
  }
  DBusMenuItemPropertiesList GetGroupProperties(const QList<int>& /*ids*/, const QStringList& /*propertyNames*/) {
    return {};
  }
  // An empty string, because an invalid QVariant cannot be sent as a D-Bus variant.
  QDBusVariant GetProperty(int /*id*/, const QString& /*name*/) { return QDBusVariant(QVariant(QString())); }
  void Event(int /*id*/, const QString& /*eventId*/, const QDBusVariant& /*data*/, uint /*timestamp*/) {}
  bool AboutToShow(int /*id*/) { return false; }

 signals:
  void LayoutUpdated(uint revision, int parent);
};

EmptyDBusMenu::EmptyDBusMenu(QDBusConnection bus, QObject* parent) : QObject(parent), bus_(std::move(bus)) {
  RegisterMenuTypes();
  // No pointer is kept: the parent deletes the adaptor, and ExportAdaptors finds it among the
  // children.
  new EmptyDBusMenuAdaptor(this);
}

EmptyDBusMenu::~EmptyDBusMenu() {
  if (published_) bus_.unregisterObject(kMenuPath);
}

QString EmptyDBusMenu::Path() { return kMenuPath; }

bool EmptyDBusMenu::publish() {
  // After a success further calls change nothing; after a failure the next call tries again.
  if (!published_) published_ = bus_.registerObject(kMenuPath, this, QDBusConnection::ExportAdaptors);
  return published_;
}

#include "empty_dbus_menu.moc"
