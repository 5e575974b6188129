// One plan of the shop for its detail page, from either panel kind: v2board sends the plan as
// it is, a ppanel plan is taken from the stored catalogue when it was fetched in the current
// language, else from the panel's plan list, and reshaped. Fails with the text the page
// shows (transport failures as the client's error).
#pragma once

#include <cstdint>

#include "app/common/async/async.h"
#include "app/panel/api_service.h"
#include "app/panel/davive_http.h"
#include "app/panel/plan_records.h"

namespace zelk::app {

class PlanClient {
 public:
  PlanClient(ApiService& api, DaviveHttp& davive) : api_(api), davive_(davive) {}

  // Inside one of the client's request slots.
  ui::Task<ui::Result<PlanDetail>> fetchPlanDetail(int64_t id);
  // The plan JSON of one ppanel plan.
  ui::Task<ui::Result<ui::Json>> fetchPlanDetailJson(int64_t id, std::shared_ptr<CancelToken> cancel);

 private:
  ui::Task<ui::Result<PlanDetail>> FetchV2board(int64_t id, std::shared_ptr<CancelToken> cancel);

  ApiService& api_;
  DaviveHttp& davive_;
};

}  // namespace zelk::app
