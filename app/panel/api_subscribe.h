// The signed-in user's subscription and account from either panel kind, and the early start of
// the next traffic period. Subscription and user reads are single flight: callers that arrive
// while one runs share its result. Failures are the texts the pages show.
#pragma once

#include <optional>
#include <vector>

#include "app/common/async/async.h"
#include "app/common/async/single_flight.h"
#include "app/panel/api_service.h"
#include "app/panel/davive_http.h"
#include "app/panel/panel_records.h"
#include "app/panel/session_auth.h"

namespace zelk::app {

class ApiSubscribe {
 public:
  struct Options {
    // The waits before the re-fetches of a subscription that has no URL yet.
    std::vector<ui::Duration> urlRetryDelays = {std::chrono::milliseconds(800), std::chrono::seconds(2),
                                                std::chrono::seconds(3)};
    ui::Duration forcedWait = std::chrono::seconds(30);
  };

  ApiSubscribe(ApiService& api, PanelSession& session, DaviveHttp& davive, Options options);
  ApiSubscribe(ApiService& api, PanelSession& session, DaviveHttp& davive)
      : ApiSubscribe(api, session, davive, Options{}) {}

  ui::Task<ui::Result<SubscribeResponse>> fetchSubscribeInfoResolvingUrl(bool forceRefresh,
                                                                         bool sessionPrepared = false);
  ui::Task<ui::Result<SubscribeResponse>> fetchSubscribeInfo(bool forceRefresh);
  ui::Task<ui::Result<UserInfoResponse>> fetchUserInfo();
  ui::Task<ui::Result<void>> startNextSubscriptionPeriod();

  // The v2board path of the subscription request ("SubPath" of the remote configuration).
  std::string resolveV2SubscribeApiPath() const;

 private:
  ui::Task<ui::Result<SubscribeResponse>> PerformFetchSubscribeInfo();
  ui::Task<ui::Result<SubscribeResponse>> FetchDaviveSubscribeInfo();
  ui::Task<ui::Result<UserInfoResponse>> PerformFetchUserInfo();
  ui::Task<ui::Result<void>> PerformNextPeriod();
  ui::Task<std::optional<ui::Json>> SiteData();

  ApiService& api_;
  PanelSession& session_;
  DaviveHttp& davive_;
  Options options_;
  ui::SingleFlight<ui::Result<SubscribeResponse>> subscribe_{scope_};
  ui::SingleFlight<ui::Result<UserInfoResponse>> user_{scope_};
  ui::TaskScope scope_;
};

}  // namespace zelk::app
