#include "app/desktop/minimise_function.h"

#include <QWidget>

#include "app/platform/platform.h"

// The window's Motif hints are set where the program talks to the X server.
#if TOLLIMAR_XCB
#include <algorithm>
#include <array>

#include "app/platform/xcb_support.h"
#endif

#if TOLLIMAR_XCB
namespace {

// The _MOTIF_WM_HINTS property: five 32-bit fields, of which the first says
// which of the others count, and the second is the functions.
// (Motif's Xm/MwmUtil.h names them.)
constexpr std::uint32_t kHintsFunctions = 1U << 0;
constexpr std::uint32_t kFunctionAll = 1U << 0;
constexpr std::uint32_t kFunctionMinimise = 1U << 3;
constexpr std::size_t kHintFields = 5;
using MotifHints = std::array<std::uint32_t, kHintFields>;

xcb_atom_t MotifHintsAtom(xcb_connection_t* connection) {
  static const xcb_atom_t atom = InternAtoms(connection, {QByteArrayLiteral("_MOTIF_WM_HINTS")}).front();
  return atom;
}

// The hints as they stand, or none set when the window has no such property.
MotifHints ReadHints(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t atom) {
  MotifHints hints{};
  const XcbReply<xcb_get_property_reply_t> reply(
      xcb_get_property_reply(connection,
                             xcb_get_property(connection, 0, window, atom, atom, 0, kHintFields), nullptr),
      &std::free);
  if (!reply || reply->format != 32 || reply->type != atom) return hints;
  const auto fields =
      std::min(static_cast<std::size_t>(std::max(xcb_get_property_value_length(reply.get()), 0)) / 4, kHintFields);
  const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
  std::copy_n(values, fields, hints.begin());
  return hints;
}

// Whether the functions of these hints include minimising: with the "all"
// bit set, the other bits name the functions left out.
bool HasMinimise(const MotifHints& hints) {
  if (!(hints[0] & kHintsFunctions)) return true;  // no functions given: all of them
  const bool named = (hints[1] & kFunctionMinimise) != 0;
  return (hints[1] & kFunctionAll) ? !named : named;
}

}  // namespace
#endif

void SetMinimiseAllowed(QWidget* window, bool allowed) {
#if TOLLIMAR_XCB
  xcb_connection_t* connection = X11Connection();
  if (connection == nullptr || window == nullptr) return;
  const auto id = static_cast<xcb_window_t>(window->winId());
  const xcb_atom_t atom = MotifHintsAtom(connection);
  if (atom == XCB_ATOM_NONE) return;
  MotifHints hints = ReadHints(connection, id, atom);
  if (HasMinimise(hints) == allowed) return;
  if (!(hints[0] & kHintsFunctions)) {
    // No functions were named, so all were allowed; name them all but one.
    hints[0] |= kHintsFunctions;
    hints[1] = kFunctionAll | kFunctionMinimise;
  } else if (hints[1] & kFunctionAll) {
    hints[1] = allowed ? hints[1] & ~kFunctionMinimise : hints[1] | kFunctionMinimise;
  } else {
    hints[1] = allowed ? hints[1] | kFunctionMinimise : hints[1] & ~kFunctionMinimise;
  }
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, atom, atom, 32, kHintFields, hints.data());
  xcb_flush(connection);
#else
  Q_UNUSED(window);
  Q_UNUSED(allowed);
#endif
}
