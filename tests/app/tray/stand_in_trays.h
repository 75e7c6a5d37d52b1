#pragma once
// Trays that tests set by hand: the kind the desktop has, and where the icon
// was put. Nothing is shown anywhere.
#include <functional>
#include <utility>
#include <vector>

#include "app/tray/trays.h"

class StandInTrays : public Trays {
 public:
  explicit StandInTrays(TrayKind kind = TrayKind::kXEmbed) : kind_(kind) {}

  // The desktop's tray is now of this kind (kNone: there is none).
  void setKind(TrayKind kind) {
    kind_ = kind;
    emit presenceChanged();
  }
  TrayKind placed() const override { return placed_; }

  void watch() override {}
  TrayPresence presence() const override {
    return {.answered = true,
            .statusNotifierHost = kind_ == TrayKind::kStatusNotifier,
            .xembedTray = kind_ == TrayKind::kXEmbed};
  }
  void place(TrayKind kind) override { placed_ = kind; }
  void setIcon(const QIcon& /*icon*/) override {}
  void setTip(const QString& /*tip*/, const QString& /*xembedTip*/) override {}
  // How often the window asked for the host's activation token.
  int tokensTaken() const { return tokensTaken_; }
  QString takeActivationToken() override {
    ++tokensTaken_;
    return {};
  }

  // Answers on their way are held from here, as on a bus that has not
  // passed them on yet: what waits for them waits until releaseAnswers.
  void holdAnswers() { holding_ = true; }
  std::size_t waitingForAnswers() const { return waiting_.size(); }
  void releaseAnswers() {
    holding_ = false;
    for (auto& then : std::exchange(waiting_, {})) then();
  }
  void afterAnswersOnTheirWay(std::function<void()> then) override {
    if (holding_) {
      waiting_.push_back(std::move(then));
    } else {
      then();
    }
  }

 private:
  TrayKind kind_;
  TrayKind placed_ = TrayKind::kNone;
  bool holding_ = false;
  int tokensTaken_ = 0;
  std::vector<std::function<void()>> waiting_;
};
