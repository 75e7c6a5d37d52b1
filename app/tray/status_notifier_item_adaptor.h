#pragma once
// The StatusNotifierItem's interface on the bus, as the two kinds of host get
// it: each adaptor sits on a bus object of the item's own, and reads and
// signals through the item.
// https://www.freedesktop.org/wiki/Specifications/StatusNotifierItem/StatusNotifierItem/
#include <QDBusAbstractAdaptor>
#include <QDBusObjectPath>
#include <QList>
#include <QObject>
#include <QString>

#include "app/tray/status_notifier_item.h"

// As plain hosts get it: without a Menu property, so that a host calls
// ContextMenu on a right click, which does nothing. A Menu path makes
// lxqt-panel and waybar ask that menu for its entries and open an empty
// popup, or wait for an answer that never comes.
class StatusNotifierItemAdaptor : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierItem")
  Q_PROPERTY(QString Category READ category)
  Q_PROPERTY(QString Id READ id)
  Q_PROPERTY(QString Title READ title)
  Q_PROPERTY(QString Status READ status)
  Q_PROPERTY(int WindowId READ windowId)
  Q_PROPERTY(QString IconName READ noName)
  Q_PROPERTY(QString IconThemePath READ noName)
  Q_PROPERTY(QList<SniPixmap> IconPixmap READ iconPixmap)
  Q_PROPERTY(QString OverlayIconName READ noName)
  Q_PROPERTY(QList<SniPixmap> OverlayIconPixmap READ noPixmaps)
  Q_PROPERTY(QString AttentionIconName READ noName)
  Q_PROPERTY(QList<SniPixmap> AttentionIconPixmap READ noPixmaps)
  Q_PROPERTY(QString AttentionMovieName READ noName)
  Q_PROPERTY(SniToolTip ToolTip READ toolTip)
  Q_PROPERTY(bool ItemIsMenu READ itemIsMenu)

 public:
  // Lives as long as busObject, the object the item puts on the bus.
  StatusNotifierItemAdaptor(QObject* busObject, StatusNotifierItem* item);

  // Every property a host reads tells the item that a host has it.
  QString category() const;
  QString id() const;
  QString title() const;
  QString status() const;
  int windowId() const;
  QString noName() const;
  QList<SniPixmap> iconPixmap() const;
  QList<SniPixmap> noPixmaps() const;
  SniToolTip toolTip() const;
  bool itemIsMenu() const;

 public slots:
  // The arguments go unnamed in the interface's introspection, as they
  // have no use here.
  void Activate(int /*x*/, int /*y*/);
  void SecondaryActivate(int /*x*/, int /*y*/);
  void ContextMenu(int /*x*/, int /*y*/);
  void Scroll(int /*delta*/, const QString& /*orientation*/);
  // Hosts hand over a token before Activate, for the compositor to let the
  // restored window take the focus.
  // https://wayland.app/protocols/xdg-activation-v1
  void ProvideXdgActivationToken(const QString& token);

 signals:
  void NewTitle();
  void NewIcon();
  void NewAttentionIcon();
  void NewOverlayIcon();
  void NewToolTip();
  void NewStatus(const QString& status);

 protected:
  template <typename Value>
  Value read(Value value) const {
    item_->noteRead();
    return value;
  }

  StatusNotifierItem* item_;
};

// The same, with the Menu property GNOME Shell's host insists on: an empty
// dbusmenu, so that its right click opens nothing.
class StatusNotifierItemWithMenuAdaptor : public StatusNotifierItemAdaptor {
  Q_OBJECT
  // Qt D-Bus takes a class's own interface name, not its base's.
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierItem")
  Q_PROPERTY(QDBusObjectPath Menu READ menu)

 public:
  using StatusNotifierItemAdaptor::StatusNotifierItemAdaptor;

  QDBusObjectPath menu() const;
};
