// A core link without a core process for the tests: the replies are scripted per method (held
// back until released when asked) and every call is recorded.
#pragma once

#include <deque>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "app/core/controller/core_handler.h"

namespace zelk::app::testing {

class ScriptedCore : public CoreHandlerInterface {
 public:
  // The reply of every later call of the method; none: the call times out (no value).
  void Reply(CoreMethod method, std::optional<Json> reply) { replies_[method] = std::move(reply); }
  // Replies given one per call before the standing one.
  void ReplyOnce(CoreMethod method, std::optional<Json> reply) { once_[method].push_back(std::move(reply)); }
  void Fail(CoreMethod method, ui::Error error) { failures_[method] = std::move(error); }
  void ClearFailure(CoreMethod method) { failures_.erase(method); }
  // Calls of the method wait until Release.
  void Hold(CoreMethod method) { held_.insert(method); }
  void Release(CoreMethod method) {
    held_.erase(method);
    auto waiting = std::move(waiting_[method]);
    waiting_.erase(method);
    for (auto& [c, args] : waiting) Answer(method, c);
  }
  int CallCount(CoreMethod method) const {
    int n = 0;
    for (const auto& [m, args] : calls_) n += m == method;
    return n;
  }
  const std::vector<std::pair<CoreMethod, Json>>& calls() const { return calls_; }
  Json LastArguments(CoreMethod method) const {
    for (auto it = calls_.rbegin(); it != calls_.rend(); ++it)
      if (it->first == method) return it->second;
    return nullptr;
  }

  ui::Future<ui::Result<std::optional<Json>>> invokeMethod(CoreMethod method, Json arguments,
                                                           std::optional<ui::Duration>) override {
    calls_.emplace_back(method, arguments);
    ui::Completer<ui::Result<std::optional<Json>>> c;
    auto f = c.future();
    if (held_.contains(method)) {
      waiting_[method].emplace_back(std::move(c), std::move(arguments));
    } else {
      Answer(method, c);
    }
    return f;
  }

 private:
  void Answer(CoreMethod method, const ui::Completer<ui::Result<std::optional<Json>>>& c) {
    if (auto f = failures_.find(method); f != failures_.end()) {
      c.Complete(ui::Fail(f->second));
      return;
    }
    if (auto& queue = once_[method]; !queue.empty()) {
      auto reply = std::move(queue.front());
      queue.pop_front();
      c.Complete(std::move(reply));
      return;
    }
    auto it = replies_.find(method);
    c.Complete(it == replies_.end() ? std::optional<Json>{} : it->second);
  }

  std::map<CoreMethod, std::optional<Json>> replies_;
  std::map<CoreMethod, std::deque<std::optional<Json>>> once_;
  std::map<CoreMethod, ui::Error> failures_;
  std::set<CoreMethod> held_;
  std::map<CoreMethod, std::vector<std::pair<ui::Completer<ui::Result<std::optional<Json>>>, Json>>> waiting_;
  std::vector<std::pair<CoreMethod, Json>> calls_;
};

}  // namespace zelk::app::testing
