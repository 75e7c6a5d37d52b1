/*
 * Compares each outcome's text with the last, so only user-started updates repeat it.
 */
#include "update/outcome_announcement.h"

namespace tollimar {

bool OutcomeAnnouncement::onOutcome(UpdateStarter starter, WindowPresence window, std::string_view text) {
  const bool changed = text != lastShown_;
  // Stored even while the window is hidden, so the same text later counts as unchanged.
  lastShown_ = text;
  if (!window.shown) return false;
  if (starter == UpdateStarter::kUser) return true;
  return window.active && changed;
}

}  // namespace tollimar
