// The dashboard's public-address detection. Each check starts a new generation and cancels
// the one before it, so only the newest check may write its answer; a check that finds no
// answer shows the failure after a short wait, unless a newer check began meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "app/common/async/async.h"
#include "app/http/request.h"
#include "app/models/derived/derived_state.h"
#include "app/store/store.h"

namespace zelk::app {

// What the detection asks of the application; installed once (tests install their own).
struct NetworkDetectionLinks {
  // The lookup services asked at once (Request::checkIp); unset: no service answers.
  std::function<ui::Task<Request::IpCheckResult>(std::shared_ptr<CancelToken>)> checkIp;
};

class NetworkDetection : public ui::store::Notifier<NetworkDetectionState> {
 public:
  static constexpr ui::Duration kDebounce = std::chrono::milliseconds(300);
  static constexpr ui::Duration kFailureDelay = std::chrono::seconds(2);

  static void SetLinks(NetworkDetectionLinks links);

  // Loading, no address yet; its end cancels a running check.
  NetworkDetectionState Build(ui::store::Ref& ref) override;
  // Only the last call of a burst (300 ms) runs a check.
  void startCheck();

 private:
  ui::Task<void> Check();
  // Cancels the running check and the failure display; the token is the new check's.
  void StartGeneration(std::shared_ptr<CancelToken> token);
  void ShowFailureLater(int64_t generation);

  int64_t generation_ = 0;
  std::shared_ptr<CancelToken> token_;
  ui::Timer failure_display_;
  std::optional<bool> last_check_running_;  // whether the proxy ran during the last check
  std::shared_ptr<NetworkDetection*> self_ = std::make_shared<NetworkDetection*>(this);
  ui::TaskScope scope_;
};

extern const ui::store::NotifierProvider<NetworkDetection> networkDetectionProvider;

// "Result(type: ResultType.success, data: IpInfo(...), message: )"
std::string IpCheckResultText(const Request::IpCheckResult& result);

}  // namespace zelk::app
