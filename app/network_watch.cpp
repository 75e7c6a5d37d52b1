#include "app/network_watch.h"

#include <QSocketNotifier>
#include <QtGlobal>

#include <cerrno>
#include <cstring>
#include <optional>

#include "update/route_netlink.h"

using tollimar::NetworkFollow;

NetworkWatch::NetworkWatch(NetworkFollow::Timing timing, QObject* parent)
    : NetworkWatch(timing, tollimar::Clock::now, MakeBootWakeTimer, parent) {}

NetworkWatch::NetworkWatch(NetworkFollow::Timing timing, const tollimar::Now& now, const WakeTimers& wakeTimers,
                           QObject* parent)
    : QObject(parent), now_(now), follow_(timing, now), checkTimer_(wakeTimers(this)) {
  connect(checkTimer_, &WakeTimer::woke, this, &NetworkWatch::checkIfDue);
}

// The notifier goes before the socket it watches is closed.
NetworkWatch::~NetworkWatch() { delete notifier_; }

void NetworkWatch::setEnabled(bool enabled) {
  if (enabled == isEnabled()) return;
  checkTimer_->cancel();
  delete notifier_;
  notifier_ = nullptr;
  notices_.reset();
  follow_.stop();
  if (!enabled) return;

  auto notices = std::make_unique<tollimar::RouteNotices>();
  if (!notices->valid()) {
    qWarning("The network is not followed: no route notices from the kernel (%s)", std::strerror(errno));
    return;
  }
  // Opened first, so that nothing that changes after the check is missed.
  const std::optional<tollimar::NetworkState> now = tollimar::ReadNetworkState();
  if (!now) {
    qWarning("The network is not followed: the kernel gives no routes (%s)", std::strerror(errno));
    return;
  }
  notices_ = std::move(notices);
  notifier_ = new QSocketNotifier(notices_->descriptor(), QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, &NetworkWatch::readNotices);
  follow_.start(*now);
}

void NetworkWatch::readNotices() {
  if (!notices_) return;
  if (notices_->readPending()) {
    follow_.onRouteNotice();
    armCheck();
  }
}

void NetworkWatch::checkIfDue() {
  const std::optional<tollimar::Clock::time_point> at = follow_.checkDueAt();
  if (at && *at <= now_()) {
    // Should the kernel not answer, nothing can be seen of the network: as
    // with no route, its return is a change.
    const tollimar::NetworkState state = tollimar::ReadNetworkState().value_or(tollimar::NetworkState{});
    // The update runs within the signal; the check after it is armed then.
    if (follow_.onChecked(state)) emit changed();
  }
  armCheck();
}

void NetworkWatch::armCheck() {
  const std::optional<tollimar::Clock::time_point> at = follow_.checkDueAt();
  if (!at) {
    checkTimer_->cancel();
  } else if (!checkTimer_->wakeAt(*at)) {
    // The kernel's route notices go on being read; the next one tries again.
    qWarning("The network is not checked: no timer available");
  }
}
