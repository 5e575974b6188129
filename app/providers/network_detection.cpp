/*
 * Looks up the public IP information and holds it with a loading flag. A request to check is
 * debounced and then runs as a coroutine on the notifier's scope. Each check starts a new
 * generation, which cancels the one before, and an answer counts only while its generation is
 * still current. A failure is shown after a delay, so a check that follows soon replaces it
 * unseen.
 */
#include "app/providers/network_detection.h"

#include "app/common/print/print.h"
#include "app/common/schedule/debouncer.h"
#include "app/providers/app_state.h"

namespace zelk::app {

const ui::store::NotifierProvider<NetworkDetection> networkDetectionProvider{"networkDetectionProvider"};

namespace {

NetworkDetectionLinks& InstalledDetectionLinks() {
  static auto* links = new NetworkDetectionLinks();
  return *links;
}

// Takes the place of a lookup when none is installed. Its result has no data, so the check ends on
// the ordinary failure path.
ui::Task<Request::IpCheckResult> NoLookupService(std::shared_ptr<CancelToken>) {
  ui::commonPrint().log("checkIp error no lookup service", ui::PrintLevel::warning);
  co_return Request::IpCheckResult{};
}

}  // namespace

void NetworkDetection::SetLinks(NetworkDetectionLinks links) { InstalledDetectionLinks() = std::move(links); }

std::string IpCheckResultText(const Request::IpCheckResult& result) {
  return "Result(type: " + TextOf(result.type) + ", data: " + TextOf(result.data) + ", message: " + result.message +
         ")";
}

NetworkDetectionState NetworkDetection::Build(ui::store::Ref& ref) {
  // Ending the generation without a new token cancels both the running lookup and a waiting
  // failure timer.
  ref.onDispose([this] { StartGeneration(nullptr); });
  return NetworkDetectionState{.isLoading = true, .ipInfo = std::nullopt};
}

void NetworkDetection::startCheck() {
  ui::debouncer().call(
      ui::FunctionTag::checkIp,
      [self = std::weak_ptr(self_)] {
        if (auto detection = self.lock()) (*detection)->scope_.Spawn((*detection)->Check());
      },
      kDebounce);
}

void NetworkDetection::StartGeneration(std::shared_ptr<CancelToken> token) {
  failure_display_.Cancel();
  // The number goes up before the old token is cancelled, so a check that resumes through the
  // cancellation already finds itself outdated.
  ++generation_;
  if (token_) token_->cancel();
  token_ = std::move(token);
}

ui::Task<void> NetworkDetection::Check() {
  // Before the app is initialised a check ends here and leaves the state as it was.
  if (!ref().read(initProvider)) co_return;
  const bool running = ref().read(runTimeProvider).has_value();
  // Stopped now and during the last check, with an answer known: it cannot have changed.
  if (!running && last_check_running_ == false && value().ipInfo) co_return;

  auto token = std::make_shared<CancelToken>();
  StartGeneration(token);
  const int64_t generation = generation_;
  ui::commonPrint().log("checkIp start");
  setValue(NetworkDetectionState{.isLoading = true, .ipInfo = std::nullopt});
  last_check_running_ = running;

  const auto& lookup = InstalledDetectionLinks().checkIp;
  Request::IpCheckResult result = co_await (lookup ? lookup(token) : NoLookupService(token));
  ui::commonPrint().log("checkIp res: " + IpCheckResultText(result));
  // The state may have changed during the wait. The test comes before any use of the result, so a
  // late answer cannot overwrite that of a newer check.
  if (!mounted() || generation != generation_ || token_ != token) co_return;  // a newer check took over
  if (result.data) {
    setValue(NetworkDetectionState{.isLoading = false, .ipInfo = std::move(result.data)});
    co_return;
  }
  // The state stays at loading until the delay has passed.
  ShowFailureLater(generation);
}

void NetworkDetection::ShowFailureLater(int64_t generation) {
  failure_display_.Cancel();
  failure_display_ = ui::Timer(kFailureDelay, [this, generation] {
    // The timer checks again for itself, since a new check or an answer may have come during the
    // delay.
    if (!mounted() || generation != generation_ || value().ipInfo) return;
    setValue(NetworkDetectionState{.isLoading = false, .ipInfo = std::nullopt});
  });
}

}  // namespace zelk::app
