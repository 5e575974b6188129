// Test support: a core behind the typed controller whose answers the test scripts per method,
// at once or later (a held call completes when the test says so), with every call recorded.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/controller/core_controller.h"
#include "app/core/rpc/rpc.h"

namespace zelk::app::testing {

class FakeCore : public CoreHandlerInterface {
 public:
  using Reply = ui::Result<std::optional<Json>>;
  struct Call {
    CoreMethod method;
    Json arguments;
  };

  // Answers every later call of the method with the reply.
  void Answer(CoreMethod method, Reply reply) { answers_[method] = std::move(reply); }
  // Later calls of the method wait until Release completes them.
  void Hold(CoreMethod method) { held_methods_[method] = true; }
  // Completes the oldest held call of the method; false when none waits.
  bool Release(CoreMethod method, Reply reply) {
    auto& queue = held_[method];
    if (queue.empty()) return false;
    auto c = std::move(queue.front());
    queue.pop_front();
    c.Complete(std::move(reply));
    return true;
  }
  size_t HeldCount(CoreMethod method) { return held_[method].size(); }

  std::vector<Call> CallsOf(CoreMethod method) const {
    std::vector<Call> out;
    for (const auto& c : calls_)
      if (c.method == method) out.push_back(c);
    return out;
  }
  const std::vector<Call>& calls() const { return calls_; }

  ui::Future<Reply> invokeMethod(CoreMethod method, Json arguments, std::optional<ui::Duration>) override {
    calls_.push_back({method, arguments});
    ui::Completer<Reply> c;
    auto f = c.future();
    if (held_methods_[method]) {
      held_[method].push_back(std::move(c));
      return f;
    }
    auto it = answers_.find(method);
    c.Complete(it == answers_.end() ? Reply(std::optional<Json>{}) : it->second);
    return f;
  }

  static Reply Text(std::string text) { return std::optional<Json>(Json(std::move(text))); }
  static Reply Unavailable() { return ui::Fail(CoreFailure("transport_disconnected", "Core RPC client is closed")); }
  static Reply Refused(std::string message) { return ui::Fail(CoreFailure("core_error", std::move(message))); }
  static Reply DelayOf(const std::string& name, const std::string& url, std::optional<int64_t> value) {
    return std::optional<Json>(Delay{name, url, value}.toJson());
  }

 private:
  std::map<CoreMethod, Reply> answers_;
  std::map<CoreMethod, bool> held_methods_;
  std::map<CoreMethod, std::deque<ui::Completer<Reply>>> held_;
  std::vector<Call> calls_;
};

// A controller over the fake core (no core process behind it).
inline std::unique_ptr<CoreController> FakeController(std::shared_ptr<FakeCore> core) {
  return std::make_unique<CoreController>(nullptr, CoreControllerPaths{}, std::move(core));
}

}  // namespace zelk::app::testing
