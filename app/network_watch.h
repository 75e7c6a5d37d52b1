#pragma once
// Follows the network while it is enabled (the periodic update is on): the
// kernel's route notices (of routes, addresses and links) arrive on a socket
// the event loop watches; once they have been quiet for the quiet time the
// network is checked, and changed() goes out when one update is to run. The
// decision is tollimar::NetworkFollow's, on the clock it is given; this
// object only feeds it and keeps a wake timer on that clock for the check it
// asks for. Nothing here polls: while the network stays as it is, it costs
// no wake-up.
#include <QObject>

#include <memory>

#include "app/wake_timer.h"
#include "update/network_follow.h"

class QSocketNotifier;

namespace tollimar {
class RouteNotices;
}

class NetworkWatch : public QObject {
  Q_OBJECT

 public:
  // On the boot clock with a real timer, or on a test's clock and its wake
  // timers.
  explicit NetworkWatch(tollimar::NetworkFollow::Timing timing, QObject* parent = nullptr);
  NetworkWatch(tollimar::NetworkFollow::Timing timing, const tollimar::Now& now, const WakeTimers& wakeTimers,
               QObject* parent);
  ~NetworkWatch() override;

  // On: listens to the kernel and takes the network as it is now as the
  // one the service knows. Off: closes the socket and forgets. When the
  // kernel refuses the socket, the network is not followed (a warning says
  // why); the program goes on as without.
  void setEnabled(bool enabled);
  bool isEnabled() const noexcept { return follow_.isFollowing(); }

  // An update runs now, of any kind: Connect, a tick, the start, or the one
  // changed() asked for (which the decision has counted already).
  void updateRuns() { follow_.onUpdate(); }

 signals:
  // One update is to run for a change of the network.
  void changed();

 private:
  void readNotices();
  void checkIfDue();
  void armCheck();

  tollimar::Now now_;
  tollimar::NetworkFollow follow_;
  std::unique_ptr<tollimar::RouteNotices> notices_;
  QSocketNotifier* notifier_ = nullptr;
  WakeTimer* checkTimer_;
};
