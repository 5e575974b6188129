// Test support: a root navigator side that keeps the notices it is asked to show until they are
// taken back.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "app/state/global_state.h"

namespace zelk::app::testing {

class NoticePresenter : public Presenter {
 public:
  bool hasContext() const override { return true; }
  bool notify(const std::string& message) override {
    notices.push_back(message);
    return true;
  }
  void withdraw(const std::string& message) override {
    if (auto it = std::find(notices.begin(), notices.end(), message); it != notices.end()) notices.erase(it);
  }
  ui::Future<std::optional<bool>> showDialog(Dialog, bool) override {
    return ui::MakeReadyFuture<std::optional<bool>>(std::nullopt);
  }
  std::vector<std::string> notices;  // shown and not taken back, in order
};

}  // namespace zelk::app::testing
