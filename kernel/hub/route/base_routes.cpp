/*
 * Answers the basic control routes with one-shot JSON replies or with streams fed by the shared
 * statistics manager. A stream is started first, then paced by a one-second ticker bound to the
 * exchange's context, and it ends when a send fails or the ticker stops.
 */
#include <nlohmann/json.hpp>

#include "kernel/api/version.h"
#include "kernel/component/statistic/manager.h"
#include "kernel/hub/route/mounts.h"
#include "kernel/hub/web/ticker.h"
#include "kernel/hub/web/websocket.h"

namespace zelk::route {

// Nothing here suspends; the co_return is what makes the function a coroutine.
web::Task<void> hello(web::ExchangePtr ex) {
  nlohmann::ordered_json j;
  j["hello"] = "Pardus";
  web::RenderJSON(*ex->w, 200, j);
  co_return;
}

web::Task<void> version(web::ExchangePtr ex) {
  nlohmann::ordered_json j;
  j["prime"] = true;
  j["version"] = api::Version;
  web::RenderJSON(*ex->w, 200, j);
  co_return;
}

web::Task<void> traffic(web::ExchangePtr ex) {
  web::JsonStream stream(ex);
  if (!co_await stream.Start()) co_return;
  web::Ticker ticker(ex->ctx, std::chrono::seconds(1));
  const auto& manager = statistic::DefaultManager();
  // The tick is awaited before the first sample, so a client sees its first object after about a
  // second.
  while (co_await ticker.Next()) {
    auto [up, down] = manager->Now();
    auto [upTotal, downTotal] = manager->Total();
    nlohmann::ordered_json j;
    j["up"] = up;
    j["down"] = down;
    j["upTotal"] = upTotal;
    j["downTotal"] = downTotal;
    if (!co_await stream.Send(web::EncodeJSON(j))) co_return;
  }
}

web::Task<void> memory(web::ExchangePtr ex) {
  web::JsonStream stream(ex);
  if (!co_await stream.Start()) co_return;
  web::Ticker ticker(ex->ctx, std::chrono::seconds(1));
  const auto& manager = statistic::DefaultManager();
  bool first = true;
  // The body runs before the first tick, so a client gets its first object at once, unlike in
  // traffic.
  do {
    nlohmann::ordered_json j;
    // The first sample goes out before any reading has been taken.
    j["inuse"] = first ? uint64_t{0} : manager->Memory();
    // Sent as a constant zero; no limit is read.
    j["oslimit"] = uint64_t{0};
    first = false;
    if (!co_await stream.Send(web::EncodeJSON(j))) co_return;
  } while (co_await ticker.Next());
}

}  // namespace zelk::route
