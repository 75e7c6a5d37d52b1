/*
 * Answers a host's property reads and method calls from the StatusNotifierItem's state. Getters
 * return through read(), which tells the item that a host is reading it; clicks travel back as the
 * item's own signals.
 */
#include "app/tray/status_notifier_item_adaptor.h"

#include <QCoreApplication>

#include "app/tray/empty_dbus_menu.h"

StatusNotifierItemAdaptor::StatusNotifierItemAdaptor(QObject* busObject, StatusNotifierItem* item)
    : QDBusAbstractAdaptor(busObject), item_(item) {
  // An item has two adaptors and both relay its changes, but Qt D-Bus sends out only those of the
  // object registered on the bus.
  connect(item, &StatusNotifierItem::iconChanged, this, &StatusNotifierItemAdaptor::NewIcon);
  connect(item, &StatusNotifierItem::toolTipChanged, this, &StatusNotifierItemAdaptor::NewToolTip);
  connect(item, &StatusNotifierItem::statusChanged, this, &StatusNotifierItemAdaptor::NewStatus);
}

QString StatusNotifierItemAdaptor::category() const { return read(QStringLiteral("ApplicationStatus")); }
QString StatusNotifierItemAdaptor::id() const { return read(QStringLiteral("tollimar")); }
QString StatusNotifierItemAdaptor::title() const { return read(QCoreApplication::applicationName()); }
QString StatusNotifierItemAdaptor::status() const { return read(item_->status()); }
int StatusNotifierItemAdaptor::windowId() const { return read(0); }
QString StatusNotifierItemAdaptor::noName() const { return read(QString()); }
// The item renders the pixmaps on the first read after setIcon() and keeps them for later reads.
QList<SniPixmap> StatusNotifierItemAdaptor::iconPixmap() const { return read(item_->pixmaps()); }
QList<SniPixmap> StatusNotifierItemAdaptor::noPixmaps() const { return read(QList<SniPixmap>()); }
SniToolTip StatusNotifierItemAdaptor::toolTip() const {
  return read(SniToolTip{QString(), {}, item_->toolTipTitle(), QString()});
}
bool StatusNotifierItemAdaptor::itemIsMenu() const { return read(false); }

void StatusNotifierItemAdaptor::Activate(int /*x*/, int /*y*/) { emit item_->activated(); }
void StatusNotifierItemAdaptor::SecondaryActivate(int /*x*/, int /*y*/) { emit item_->otherClick(); }
void StatusNotifierItemAdaptor::ContextMenu(int /*x*/, int /*y*/) { emit item_->otherClick(); }
void StatusNotifierItemAdaptor::Scroll(int /*delta*/, const QString& /*orientation*/) { emit item_->otherClick(); }
// The token stays with the item until takeActivationToken() empties it; a newer one replaces it.
void StatusNotifierItemAdaptor::ProvideXdgActivationToken(const QString& token) { item_->setActivationToken(token); }

// exportBusObject() publishes the menu before registering this adaptor's object, so the path
// already leads somewhere when a host reads it.
QDBusObjectPath StatusNotifierItemWithMenuAdaptor::menu() const { return read(QDBusObjectPath(EmptyDBusMenu::Path())); }
