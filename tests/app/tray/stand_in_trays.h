#pragma once
// Trays that tests set by hand: the kind the desktop has, and where the icon
// was put. Nothing is shown anywhere.
#include "app/tray/trays.h"

class StandInTrays : public Trays {
 public:
  explicit StandInTrays(TrayKind kind = TrayKind::kXEmbed) : kind_(kind) {}

  // The desktop's tray is now of this kind (kNone: there is none).
  void setKind(TrayKind kind) {
    kind_ = kind;
    emit presenceChanged();
  }
  TrayKind placed() const { return placed_; }

  void watch() override {}
  TrayPresence presence() const override {
    return {.known = true,
            .statusNotifierHost = kind_ == TrayKind::kStatusNotifier,
            .xembedTray = kind_ == TrayKind::kXEmbed};
  }
  void place(TrayKind kind) override { placed_ = kind; }
  void setIcon(const QIcon& /*icon*/) override {}
  void setTip(const QString& /*plain*/, const QString& /*markupSafe*/) override {}

 private:
  TrayKind kind_;
  TrayKind placed_ = TrayKind::kNone;
};
