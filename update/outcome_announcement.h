#pragma once
// Which outcomes of the address update a screen reader speaks unasked. The
// status line changes quietly (a screen reader reads only the control that
// has the focus), so the window tells the outcome as an announcement too,
// when this rule says so. Without Qt: the window says who started the
// update and where it stands, the rule says whether to tell.
#include <string>
#include <string_view>

namespace tollimar {

// Who started an address update.
enum class UpdateStarter {
  kUser,     // Connect
  kProgram,  // the timer, a change of the network, connect at start
};

// Where the window is as an update ends.
struct WindowPresence {
  bool shown = false;   // on the screen (not hidden in the tray, not yet shown at start)
  bool active = false;  // the active window, with the keyboard focus
};

class OutcomeAnnouncement {
 public:
  // An update ended with text in the status line. Returns whether text is
  // to be announced: nothing while the window is not shown; the outcome the
  // user asked for, every time; another update's only while the window is
  // the active one and its text differs from the one shown before it.
  bool onOutcome(UpdateStarter starter, WindowPresence window, std::string_view text);

 private:
  std::string lastShown_;  // the status line's text before this update
};

}  // namespace tollimar
