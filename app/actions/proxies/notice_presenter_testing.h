// Test support: a root navigator side that records the notices it is asked to show.
#pragma once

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
  ui::Future<std::optional<bool>> showDialog(Dialog, bool) override {
    return ui::MakeReadyFuture<std::optional<bool>>(std::nullopt);
  }
  std::vector<std::string> notices;
};

}  // namespace zelk::app::testing
