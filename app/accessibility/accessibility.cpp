#include "app/accessibility/accessibility.h"

#include <QAccessible>
#include <QAccessibleObject>
#include <QAccessibleWidget>
#include <QLineEdit>
#include <QPointer>
#include <QStatusBar>
#include <QWidget>
#include <limits>
#include <memory>

#include "app/widgets/spin_edit.h"

namespace {

// -- the roles --------------------------------------------------------------

// A status bar's name is its message (unless it was given a name of its
// own), as Qt's own has it; the size grip it holds is left out, so that a
// screen reader's review of the window reads the message rather than the
// grip in its place.
class StatusLineAccessible : public QAccessibleWidget {
 public:
  explicit StatusLineAccessible(QStatusBar* bar) : QAccessibleWidget(bar, QAccessible::StatusBar) {}

  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name && widget()->accessibleName().isEmpty()) {
      return static_cast<QStatusBar*>(widget())->currentMessage();
    }
    return QAccessibleWidget::text(t);
  }
  int childCount() const override { return 0; }
  QAccessibleInterface* child(int /*index*/) const override { return nullptr; }
  int indexOfChild(const QAccessibleInterface* /*child*/) const override { return -1; }
};

// The spin field as one spin button: its value is the field's, its text
// and text states those of its edit part, which (with the two step buttons,
// which take no focus) it holds out of sight. The edit part's focus and text
// events are sent as the field's (see ForwardEvent).
class SpinFieldAccessible : public QAccessibleWidget,
                            public QAccessibleValueInterface,
                            public QAccessibleTextInterface {
 public:
  explicit SpinFieldAccessible(WholeNumberSpinEdit* field) : QAccessibleWidget(field, QAccessible::SpinBox) {}

  void* interface_cast(QAccessible::InterfaceType type) override {
    if (type == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
    if (type == QAccessible::TextInterface && editText() != nullptr) {
      return static_cast<QAccessibleTextInterface*>(this);
    }
    return QAccessibleWidget::interface_cast(type);
  }

  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Value) return field()->text();
    QString own = QAccessibleWidget::text(t);
    if (own.isEmpty() && (t == QAccessible::Name || t == QAccessible::Description)) {
      if (QAccessibleInterface* edit = editPart()) return edit->text(t);
    }
    return own;
  }

  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    if (QAccessibleInterface* edit = editPart()) {
      const QAccessible::State editState = edit->state();
      state.focused = editState.focused;
      state.editable = editState.editable;
      state.readOnly = editState.readOnly;
      state.selectableText = editState.selectableText;
    }
    return state;
  }

  int childCount() const override { return 0; }
  QAccessibleInterface* child(int /*index*/) const override { return nullptr; }
  int indexOfChild(const QAccessibleInterface* /*child*/) const override { return -1; }
  QAccessibleInterface* focusChild() const override { return nullptr; }

  // The value: any int the field holds; a step is 1.
  QVariant currentValue() const override { return field()->value(); }
  void setCurrentValue(const QVariant& value) override { field()->setValue(value.toInt()); }
  QVariant maximumValue() const override { return std::numeric_limits<int>::max(); }
  QVariant minimumValue() const override { return std::numeric_limits<int>::min(); }
  QVariant minimumStepSize() const override { return 1; }

  // The text, as the edit part has it.
  void selection(int selectionIndex, int* startOffset, int* endOffset) const override {
    editText()->selection(selectionIndex, startOffset, endOffset);
  }
  int selectionCount() const override { return editText()->selectionCount(); }
  void addSelection(int startOffset, int endOffset) override { editText()->addSelection(startOffset, endOffset); }
  void removeSelection(int selectionIndex) override { editText()->removeSelection(selectionIndex); }
  void setSelection(int selectionIndex, int startOffset, int endOffset) override {
    editText()->setSelection(selectionIndex, startOffset, endOffset);
  }
  int cursorPosition() const override { return editText()->cursorPosition(); }
  void setCursorPosition(int position) override { editText()->setCursorPosition(position); }
  QString text(int startOffset, int endOffset) const override { return editText()->text(startOffset, endOffset); }
  QString textBeforeOffset(int offset, QAccessible::TextBoundaryType boundary, int* startOffset,
                           int* endOffset) const override {
    return editText()->textBeforeOffset(offset, boundary, startOffset, endOffset);
  }
  QString textAfterOffset(int offset, QAccessible::TextBoundaryType boundary, int* startOffset,
                          int* endOffset) const override {
    return editText()->textAfterOffset(offset, boundary, startOffset, endOffset);
  }
  QString textAtOffset(int offset, QAccessible::TextBoundaryType boundary, int* startOffset,
                       int* endOffset) const override {
    return editText()->textAtOffset(offset, boundary, startOffset, endOffset);
  }
  int characterCount() const override { return editText()->characterCount(); }
  QRect characterRect(int offset) const override { return editText()->characterRect(offset); }
  int offsetAtPoint(const QPoint& point) const override { return editText()->offsetAtPoint(point); }
  void scrollToSubstring(int startIndex, int endIndex) override { editText()->scrollToSubstring(startIndex, endIndex); }
  QString attributes(int offset, int* startOffset, int* endOffset) const override {
    return editText()->attributes(offset, startOffset, endOffset);
  }

 private:
  WholeNumberSpinEdit* field() const { return static_cast<WholeNumberSpinEdit*>(widget()); }
  QAccessibleInterface* editPart() const { return QAccessible::queryAccessibleInterface(field()->lineEdit()); }
  QAccessibleTextInterface* editText() const {
    QAccessibleInterface* edit = editPart();
    return edit != nullptr ? edit->textInterface() : nullptr;
  }
};

// A window with a title bar is a frame, named by its title unless it was
// given a name of its own (Qt 6.11's plain widget no longer names itself).
class FrameAccessible : public QAccessibleWidget {
 public:
  explicit FrameAccessible(QWidget* window) : QAccessibleWidget(window, QAccessible::Window) {}

  QString text(QAccessible::Text t) const override {
    QString own = QAccessibleWidget::text(t);
    if (t == QAccessible::Name && own.isEmpty()) return widget()->windowTitle();
    return own;
  }
};

QAccessibleInterface* CreateInterface(const QString& className, QObject* object) {
  if (className == QLatin1String("WholeNumberSpinEdit")) {
    return new SpinFieldAccessible(static_cast<WholeNumberSpinEdit*>(object));
  }
  if (className == QLatin1String("QStatusBar")) return new StatusLineAccessible(static_cast<QStatusBar*>(object));
  // Reached for a widget of a class of our own (TForm1) or a plain QWidget:
  // one that is a window with a title bar is a frame. Frameless ones (the
  // XEmbed tray icon's) stay as Qt has them.
  if (className == QLatin1String("QWidget")) {
    auto* widget = static_cast<QWidget*>(object);
    if (widget->isWindow() && widget->windowType() == Qt::Window &&
        !widget->windowFlags().testFlag(Qt::FramelessWindowHint)) {
      return new FrameAccessible(widget);
    }
  }
  return nullptr;
}

// -- the events ---------------------------------------------------------------

QAccessible::UpdateHandler previousHandler = nullptr;
void OnUpdate(QAccessibleEvent* event);

// Hands an event on: to the handler installed before ours, or to Qt's own
// delivery (the platform's bridge) when there was none.
void PassOn(QAccessibleEvent* event) {
  if (previousHandler != nullptr) {
    previousHandler(event);
    return;
  }
  QAccessible::installUpdateHandler(nullptr);
  QAccessible::updateAccessibility(event);
  QAccessible::installUpdateHandler(&OnUpdate);
}

QObject* EventObject(QAccessibleEvent* event) {
  if (QObject* object = event->object()) return object;
  QAccessibleInterface* iface = event->accessibleInterface();
  return iface != nullptr ? iface->object() : nullptr;
}

// The field a spin field's edit part belongs to, or null.
WholeNumberSpinEdit* SpinFieldOf(QObject* object) {
  auto* field = object != nullptr ? qobject_cast<WholeNumberSpinEdit*>(object->parent()) : nullptr;
  return field != nullptr && field->lineEdit() == object ? field : nullptr;
}

QString Stars(const QString& text) { return QString(text.size(), u'*'); }

bool HidesItsText(QObject* object) {
  auto* edit = qobject_cast<QLineEdit*>(object);
  return edit != nullptr && edit->echoMode() != QLineEdit::Normal;
}

// The event again, for target and with hide applied to the text it
// carries; null for a kind of event that needs no copy.
template <typename Target>
std::unique_ptr<QAccessibleEvent> Copy(QAccessibleEvent* event, Target target, QString (*hide)(const QString&)) {
  switch (event->type()) {
    case QAccessible::TextInserted: {
      auto* e = static_cast<QAccessibleTextInsertEvent*>(event);
      auto copy = std::make_unique<QAccessibleTextInsertEvent>(target, e->changePosition(), hide(e->textInserted()));
      copy->setCursorPosition(e->cursorPosition());
      return copy;
    }
    case QAccessible::TextRemoved: {
      auto* e = static_cast<QAccessibleTextRemoveEvent*>(event);
      auto copy = std::make_unique<QAccessibleTextRemoveEvent>(target, e->changePosition(), hide(e->textRemoved()));
      copy->setCursorPosition(e->cursorPosition());
      return copy;
    }
    case QAccessible::TextUpdated: {
      auto* e = static_cast<QAccessibleTextUpdateEvent*>(event);
      auto copy = std::make_unique<QAccessibleTextUpdateEvent>(target, e->changePosition(), hide(e->textRemoved()),
                                                               hide(e->textInserted()));
      copy->setCursorPosition(e->cursorPosition());
      return copy;
    }
    case QAccessible::TextSelectionChanged: {
      auto* e = static_cast<QAccessibleTextSelectionEvent*>(event);
      auto copy = std::make_unique<QAccessibleTextSelectionEvent>(target, e->selectionStart(), e->selectionEnd());
      copy->setCursorPosition(e->cursorPosition());
      return copy;
    }
    case QAccessible::TextCaretMoved:
      return std::make_unique<QAccessibleTextCursorEvent>(
          target, static_cast<QAccessibleTextCursorEvent*>(event)->cursorPosition());
    case QAccessible::StateChanged:
      return std::make_unique<QAccessibleStateChangeEvent>(
          target, static_cast<QAccessibleStateChangeEvent*>(event)->changedStates());
    case QAccessible::Focus:
      return std::make_unique<QAccessibleEvent>(target, QAccessible::Focus);
    default:
      return nullptr;
  }
}

QString Unchanged(const QString& text) { return text; }

void OnUpdate(QAccessibleEvent* event) {
  QObject* object = EventObject(event);
  if (HidesItsText(object)) {
    // The one event a hidden text's characters travel in: starred. The
    // others carry positions only, and the edit hands out no text itself.
    const QAccessible::Event type = event->type();
    if (type == QAccessible::TextInserted || type == QAccessible::TextRemoved || type == QAccessible::TextUpdated) {
      PassOn(Copy(event, event->accessibleInterface(), &Stars).get());
      return;
    }
  } else if (WholeNumberSpinEdit* field = SpinFieldOf(object)) {
    if (auto copy = Copy(event, static_cast<QObject*>(field), &Unchanged)) {
      PassOn(copy.get());
      return;
    }
  }
  PassOn(event);
}

// -- announcements before Qt 6.8 --------------------------------------------

#if QT_VERSION < QT_VERSION_CHECK(6, 8, 0)
// A notification that shows once for each announcement, with the text as
// its name. It is no child of the window in the tree: nothing reaches it by
// moving around the window.
class Notice : public QObject {
 public:
  using QObject::QObject;
  QString text;
};

class NoticeAccessible : public QAccessibleObject {
 public:
  explicit NoticeAccessible(Notice* notice) : QAccessibleObject(notice) {}

  QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(object()->parent()); }
  QAccessibleInterface* child(int /*index*/) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface* /*child*/) const override { return -1; }
  QString text(QAccessible::Text t) const override {
    return t == QAccessible::Name ? static_cast<Notice*>(object())->text : QString();
  }
  QAccessible::Role role() const override { return QAccessible::Notification; }
  QAccessible::State state() const override { return {}; }
};

Notice* NoticeOf(QWidget* window) {
  constexpr const char* kName = "tollimar-announcement";
  if (auto* notice = window->findChild<Notice*>(QString::fromLatin1(kName), Qt::FindDirectChildrenOnly)) {
    return notice;
  }
  auto* notice = new Notice(window);
  notice->setObjectName(QString::fromLatin1(kName));
  QAccessible::registerAccessibleInterface(new NoticeAccessible(notice));
  return notice;
}
#endif

}  // namespace

void InstallAccessibility() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  QAccessible::installFactory(&CreateInterface);
  previousHandler = QAccessible::installUpdateHandler(&OnUpdate);
}

void Announce(QWidget* window, const QString& text) {
  if (!QAccessible::isActive() || text.isEmpty()) return;
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
  QAccessibleAnnouncementEvent event(window, text);
  QAccessible::updateAccessibility(&event);
#else
  Notice* notice = NoticeOf(window);
  notice->text = text;
  QAccessibleEvent event(notice, QAccessible::ObjectShow);
  QAccessible::updateAccessibility(&event);
#endif
}
