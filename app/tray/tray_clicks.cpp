#include "app/tray/tray_clicks.h"

#include <utility>

using std::chrono::duration_cast;
using std::chrono::milliseconds;

TrayClicks::TrayClicks(tollimar::Now now) : now_(std::move(now)) {}

void TrayClicks::countAfresh() {
  lastClick_.reset();
  lastDoubleClick_.reset();
}

// Whole milliseconds since, as the desktop counts its double-click interval.
bool TrayClicks::within(const std::optional<tollimar::Clock::time_point>& since, milliseconds interval) const {
  return since && duration_cast<milliseconds>(now_() - *since) <= interval;
}

TrayClicks::Verdict TrayClicks::restore() {
  lastDoubleClick_ = now_();
  return Verdict::kRestore;
}

TrayClicks::Verdict TrayClicks::activate(Activation activation, bool shown, milliseconds doubleClickInterval) {
  if (!shown) return Verdict::kIgnore;
  switch (activation) {
    case Activation::kDoubleClick:
      // The XEmbed tray reports a double click as Trigger, Trigger,
      // DoubleClick (Qt delivers the second press before the double click):
      // when the two Triggers have just counted, this is the same double click.
      // https://doc.qt.io/qt-6/qsystemtrayicon.html#ActivationReason-enum
      lastClick_.reset();
      if (within(lastDoubleClick_, doubleClickInterval)) {
        lastDoubleClick_.reset();
        return Verdict::kIgnore;
      }
      return restore();
    case Activation::kClick:
      // StatusNotifierItem hosts never report a double click, only Activate
      // for each click: two within the desktop's double-click interval count
      // as one double click. Panels send two or three for one double click.
      // https://www.freedesktop.org/wiki/Specifications/StatusNotifierItem/StatusNotifierItem/
      if (within(lastClick_, doubleClickInterval)) {
        lastClick_.reset();
        return restore();
      }
      lastClick_ = now_();
      return Verdict::kAwaitPartner;
    case Activation::kHostDoubleClick:
      return restore();
    case Activation::kOther:
      break;
  }
  return Verdict::kIgnore;
}

TrayClicks::IconRemoval TrayClicks::iconRemoval(bool buttonDown) {
  if (buttonDown) {
    if (!releaseWaitSince_) {
      releaseWaitSince_ = now_();
      return IconRemoval::kWaitForRelease;
    }
    if (duration_cast<milliseconds>(now_() - *releaseWaitSince_) < kReleaseWait) return IconRemoval::kWaitForRelease;
  }
  releaseWaitSince_.reset();
  return IconRemoval::kNow;
}
