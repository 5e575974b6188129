// Test support: a root navigator side that answers every message dialog at once with the
// answer set, and records the dialogs and notices it was asked for.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/state/global_state.h"

namespace zelk::app::testing {

class AnsweringPresenter : public Presenter {
 public:
  explicit AnsweringPresenter(std::optional<bool> answer) : answer(answer) {}

  bool hasContext() const override { return true; }
  bool notify(const std::string& message) override {
    notices.push_back(message);
    return true;
  }
  ui::Future<std::optional<bool>> showDialog(Dialog dialog, bool dismissible) override {
    dialogs.emplace_back(std::move(dialog), dismissible);
    return ui::MakeReadyFuture(answer);
  }

  // The messages of the dialogs shown, in order.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& [dialog, dismissible] : dialogs) out.push_back(dialog.message);
    return out;
  }

  std::optional<bool> answer;
  std::vector<std::pair<Dialog, bool>> dialogs;  // each with whether it could be dismissed
  std::vector<std::string> notices;              // the passing notices, in order
};

}  // namespace zelk::app::testing
