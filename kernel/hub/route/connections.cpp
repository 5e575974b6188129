/*
 * Serves the connection table: a snapshot as one JSON answer, or as a repeated stream when the
 * request is a WebSocket, and the closing of one or all connections. All handlers work on the
 * shared default statistics manager.
 */
#include <charconv>

#include "kernel/component/statistic/manager.h"
#include "kernel/hub/route/mounts.h"
#include "kernel/hub/web/ticker.h"
#include "kernel/hub/web/websocket.h"

namespace zelk::route {

namespace {

// The longest interval the stream timer holds: nanoseconds in 63 bits.
constexpr int64_t kMaxIntervalMs = std::numeric_limits<int64_t>::max() / 1'000'000;

web::Task<void> getConnections(web::ExchangePtr ex) {
  const auto& manager = statistic::DefaultManager();
  if (!web::IsWebSocket(ex->req)) {
    web::RenderJSONText(*ex->w, 200, statistic::MarshalJSON(manager->Snapshot()));
    co_return;
  }
  int64_t interval = 1000;
  if (auto text = ex->req.Query("interval"); !text.empty()) {
    // The whole text must be used up: "500ms" yields 500 but leaves "ms" behind and is refused.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), interval);
    // Zero, negative and overlong intervals cannot drive the timer: refused like malformed ones.
    if (ec != std::errc() || end != text.data() + text.size() || interval <= 0 || interval > kMaxIntervalMs) {
      web::RenderError(*ex->w, 400, web::ErrBadRequest());
      co_return;
    }
  }
  web::JsonStream stream(ex);
  if (!co_await stream.Start()) co_return;
  web::Ticker ticker(ex->ctx, std::chrono::milliseconds(interval));
  // The first snapshot goes out at once and the ticker spaces the following ones. The loop ends
  // when a send fails or the ticker reports no next tick.
  do {
    if (!co_await stream.Send(statistic::MarshalJSON(manager->Snapshot()))) co_return;
  } while (co_await ticker.Next());
}

web::Task<void> closeAllConnections(web::ExchangePtr ex) {
  statistic::DefaultManager()->Range([](const statistic::TrackerPtr& t) {
    (void)t->Close();
    // Returning true keeps the walk going, so one tracker does not end it.
    return true;
  });
  web::NoContent(*ex->w);
  co_return;
}

web::Task<void> closeConnection(web::ExchangePtr ex) {
  // An id that is not found gets the same 204 as a closed connection, so repeating the request is
  // harmless.
  if (auto t = statistic::DefaultManager()->Get(ex->req.RawParam("id"))) (void)t->Close();
  web::NoContent(*ex->w);
  co_return;
}

}  // namespace

void connectionRouter(web::Router& r) {
  r.Get("/", getConnections);
  r.Delete("/", closeAllConnections);
  r.Delete("/{id}", closeConnection);
}

}  // namespace zelk::route
