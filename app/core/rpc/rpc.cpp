/*
 * Calls methods of the core over a JSON transport and waits for their replies. invoke starts Call,
 * which files a handle in pending_ under a fresh id, waits for a connection, sends the request and
 * then waits on that handle. HandleFrame works from the other side: a frame with a method carries
 * events for the event manager, one without is a reply and completes the handle filed under its
 * id. A disconnection, a transport failure and close settle the waiting handles through
 * FailPending.
 */
#include "app/core/rpc/rpc.h"

#include <array>

#include "app/common/json/json_parse.h"
#include "app/common/print/print.h"
#include "app/common/utils/utf8.h"

namespace zelk::app {
namespace {

using ui::commonPrint;
using ui::Error;
using ui::PrintLevel;
using ui::Result;
using namespace std::chrono_literals;

// Indexed by the value of CoreMethod, so the order here must match the enum. A new method needs
// its name at the same position and a larger array size.
constexpr std::array<std::string_view, 36> kMethodNames = {"message",
                                                           "initVorta",
                                                           "getIsInit",
                                                           "forceGc",
                                                           "shutdown",
                                                           "validateConfig",
                                                           "validateConfigBytes",
                                                           "updateConfig",
                                                           "getConfig",
                                                           "getConfigBytes",
                                                           "getProxies",
                                                           "changeProxy",
                                                           "getTraffic",
                                                           "getTotalTraffic",
                                                           "resetTraffic",
                                                           "asyncTestDelay",
                                                           "getConnections",
                                                           "closeConnections",
                                                           "resetConnections",
                                                           "closeConnection",
                                                           "getExternalProviders",
                                                           "getExternalProvider",
                                                           "updateGeoData",
                                                           "updateExternalProvider",
                                                           "sideLoadExternalProvider",
                                                           "startLog",
                                                           "stopLog",
                                                           "startListener",
                                                           "stopListener",
                                                           "getCountryCode",
                                                           "getMemory",
                                                           "crash",
                                                           "setupConfig",
                                                           "clearEffect",
                                                           "deleteFile",
                                                           "updateDns"};

int64_t Millis(ui::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

std::string_view CoreMethodName(CoreMethod m) { return kMethodNames[static_cast<size_t>(m)]; }

std::optional<CoreMethod> CoreMethodFromName(std::string_view name) {
  for (size_t i = 0; i < kMethodNames.size(); ++i) {
    if (kMethodNames[i] == name) return static_cast<CoreMethod>(i);
  }
  return std::nullopt;
}

std::string CoreMethodException::Text() const {
  return "CoreMethodException(" + code + ", " + message + ", " + ui::DetailsText(details) + ")";
}

Error CoreFailure(std::string code, std::string message, Json details) {
  return Error::Of(CoreMethodException(std::move(code), std::move(message), std::move(details)));
}

PrintLevel coreFailureLogLevel(const Error& error) {
  // Call has already logged its own timeouts as warnings, so they are not raised to that level
  // again here.
  if (error.IsTimeout()) return PrintLevel::debug;
  if (auto* e = error.As<CoreMethodException>(); e && e->isCoreUnavailable()) return PrintLevel::debug;
  return PrintLevel::warning;
}

std::shared_ptr<CoreRpcClient> CoreRpcClient::Create(std::shared_ptr<DesktopCoreTransportBinding> binding,
                                                     CoreEventManager* events) {
  auto c = std::shared_ptr<CoreRpcClient>(new CoreRpcClient(std::move(binding), events));
  c->Subscribe();
  return c;
}

void CoreRpcClient::Subscribe() {
  // Both subscriptions are ours and end with the client.
  frame_sub_ = binding_->frames().Listen(
      [this](const std::string& f) { HandleFrame(f); },
      [](const Error& e) { commonPrint().log("Transport data stream error: " + e.Message(), PrintLevel::debug); });
  event_sub_ = binding_->events().Listen([this](const DesktopTransportEvent& ev) { HandleEvent(ev); });
}

ui::Future<Result<std::optional<Json>>> CoreRpcClient::invoke(CoreMethod method, Json arguments,
                                                              std::optional<ui::Duration> timeout) {
  if (closed_) {
    return ui::MakeReadyFuture<Result<std::optional<Json>>>(
        ui::Fail(CoreFailure("transport_disconnected", "Core RPC client is closed")));
  }
  return scope_.Start(Call(method, std::move(arguments), timeout.value_or(kDefaultTimeout)));
}

ui::Task<Result<std::optional<Json>>> CoreRpcClient::Call(CoreMethod method, Json arguments, ui::Duration timeout) {
  const std::string name(CoreMethodName(method));
  // Ids are not reused within a client, so a late reply to a call that was given up cannot be
  // taken for the answer to a newer one.
  const std::string id = std::to_string(++counter_);
  Handle handle;
  // Filed before the connection is there, so that a transport event or close can end the call
  // while it still waits for one.
  pending_[id] = handle;
  const auto started = ui::Clock::now();

  // A timeout reaches the caller as a success without a value, not as an error. This differs from
  // a reply whose result is null, which arrives as a JSON null inside the optional.
  auto timed_out = [&]() -> Result<std::optional<Json>> {
    commonPrint().log(
        "Core method " + name + " timed out after " + std::to_string(Millis(ui::Clock::now() - started)) + "ms",
        PrintLevel::warning);
    pending_.erase(id);
    handle.Complete(ui::Fail(Error::Timeout("Core method " + name + " timed out")));
    return std::optional<Json>{};
  };
  // Errors that are already a CoreMethodException pass unchanged and timeouts take the path above.
  // What remains is wrapped as transport_error, with the original text as its details.
  auto failed = [&](const Error& e) -> Result<std::optional<Json>> {
    pending_.erase(id);
    if (e.As<CoreMethodException>()) return ui::Fail(e);
    if (e.IsTimeout()) return timed_out();
    return ui::Fail(CoreFailure("transport_error", "Unable to send " + name + " to Core", e.Message()));
  };
  // A waiting call may already have been failed by a transport event or the close.
  auto settled = [&]() -> std::optional<Result<std::optional<Json>>> {
    if (!handle.IsCompleted()) return std::nullopt;
    const auto& r = handle.future().Value();
    pending_.erase(id);
    if (!r) return failed(r.error());
    return Result<std::optional<Json>>(std::optional<Json>(*r));
  };

  // Step 1: a connection, or the handle settling first. Without a core session there is none
  // to wait for.
  if (binding_->state() != DesktopTransportState::connected && no_session_ && no_session_()) {
    pending_.erase(id);
    co_return ui::Fail(CoreFailure("transport_disconnected", "Core transport disconnected"));
  }
  auto connected = binding_->waitUntilConnected(std::min<ui::Duration>(10s, timeout));
  co_await ui::FirstOf(connected, handle.future());
  // Checked before connected is read: FirstOf returns when either future completes, so connected
  // is sure to hold a value only if the handle is still open.
  if (auto s = settled()) co_return *s;
  const auto& conn = connected.Value();
  if (!conn) co_return failed(conn.error());

  auto remaining = timeout - (ui::Clock::now() - started);
  if (remaining < 1us) co_return timed_out();

  // Step 2: hand the request to the transport within the remaining time.
  Json call{{"id", id}, {"method", name}, {"arguments", arguments}};
  auto sent = co_await ui::WithTimeout(binding_->send(call.dump()), remaining);
  // The reply can arrive before the send reports back, so a settled handle takes precedence over
  // the outcome of the send.
  if (auto s = settled()) co_return *s;
  if (!sent) co_return timed_out();
  if (!*sent) co_return failed(sent->error());

  // Step 3: the reply. The soft limit counts from the later of the call's start and the last
  // reply of any call; the hard limit from the call's start.
  const ui::Duration hard = std::min<ui::Duration>(3 * timeout, timeout + 30s);
  for (;;) {
    auto now = ui::Clock::now();
    // The smaller age belongs to the later moment. With a 10 s timeout, a call started at 0 and
    // another call's reply at 8 s, the check at 10 s finds 2 s of quiet and waits 8 s more, to 18
    // s. Further replies can stretch this to 30 s at most.
    auto quiet = std::min(now - last_reply_, now - started);
    auto wait = std::min(timeout - quiet, hard - (now - started));
    if (wait < 1us) co_return timed_out();
    // Running out of this wait does not yet fail the call. The loop works out the limits again,
    // because replies to other calls may have moved last_reply_ meanwhile.
    auto r = co_await ui::WithTimeout(handle.future(), wait);
    if (r) {
      pending_.erase(id);
      if (!*r) co_return failed(r->error());
      co_return std::optional<Json>(**r);
    }
  }
}

void CoreRpcClient::HandleFrame(const std::string& frame) {
  auto parse_failed = [](const std::string& why) {
    commonPrint().log("Failed to parse transport data: " + why, PrintLevel::error);
  };
  if (!ui::IsValidUtf8(frame)) return parse_failed("invalid UTF-8");
  // The core's replies and events nest a few levels; a deeper frame is dropped before it is built.
  auto parsed = ui::ParseJsonWithin(frame, ui::kMaxJsonDepth);
  if (!parsed) return parse_failed(parsed.error().Message());
  Json value = std::move(*parsed);
  if (!value.is_object()) return parse_failed("Core transport data is not an object");

  if (value.contains("method")) {
    const Json& m = value["method"];
    if (!m.is_string()) return parse_failed("CoreMethodCall.method: expected a text");
    if (value.contains("id") && !value["id"].is_null() && !value["id"].is_string()) {
      return parse_failed("CoreMethodCall.id: expected a text");
    }
    auto method = CoreMethodFromName(m.get<std::string>());
    if (!method) return parse_failed("unknown core method: " + m.get<std::string>());
    if (*method != CoreMethod::message) {
      commonPrint().log("Unknown core callback method: " + m.get<std::string>(), PrintLevel::warning);
      return;
    }
    auto args = value.find("arguments");
    for (auto& ev : coreEventsFromData(args == value.end() ? Json(nullptr) : std::move(*args))) {
      // Tested for each event, so a manager disposed while the batch is being delivered gets no
      // more of it. Without a manager the events are dropped.
      if (events_ && !events_->disposed()) events_->sendEvent(std::move(ev));
    }
    return;
  }

  // A reply.
  std::optional<std::string> id;
  if (auto it = value.find("id"); it != value.end() && !it->is_null()) {
    if (!it->is_string()) return parse_failed("CoreMethodResponse.id: expected a text");
    id = it->get<std::string>();
  }
  std::optional<CoreMethodException> error;
  // An error field that is not an object, such as null, counts as no error, and the reply is then
  // a success.
  if (auto it = value.find("error"); it != value.end() && it->is_object()) {
    auto code = it->find("code");
    auto message = it->find("message");
    // A malformed error drops the whole frame: its call stays pending until its time limit, and
    // last_reply_ is not renewed.
    if (code == it->end() || !code->is_string()) return parse_failed("CoreMethodError.code: expected a text");
    if (message == it->end() || !message->is_string()) return parse_failed("CoreMethodError.message: expected a text");
    auto details = it->find("details");
    error.emplace(code->get<std::string>(), message->get<std::string>(),
                  details == it->end() ? Json(nullptr) : *details);
  }
  // Renewed even when the reply has no id or belongs to no pending call, since it still shows that
  // the core is answering.
  last_reply_ = ui::Clock::now();
  if (!id) return;
  auto p = pending_.find(*id);
  if (p == pending_.end()) return;
  Handle handle = p->second;
  // Removed before it is completed, so that whatever the completion sets off finds the call
  // already gone from pending_.
  pending_.erase(p);
  if (handle.IsCompleted()) return;
  if (error) {
    handle.Complete(ui::Fail(Error::Of(*error)));
  } else {
    auto result = value.find("result");
    // A reply without a result field completes the call with a JSON null, so the caller can still
    // tell it from a timeout.
    handle.Complete(result == value.end() ? Json(nullptr) : *result);
  }
}

void CoreRpcClient::HandleEvent(const DesktopTransportEvent& ev) {
  if (std::holds_alternative<TransportDisconnected>(ev)) {
    FailPending(CoreFailure("transport_disconnected", "Core transport disconnected"));
  } else if (auto* f = std::get_if<TransportFailed>(&ev)) {
    FailPending(CoreFailure("transport_error", "Core transport failed", f->error.Message()));
  }
}

void CoreRpcClient::FailPending(const Error& error) {
  // The handles are completed from a map of their own. Calls added to or erased from pending_
  // along the way then cannot disturb this loop, and a call filed after the failure is not failed
  // with it.
  auto snapshot = std::move(pending_);
  pending_.clear();
  for (auto& [id, handle] : snapshot) handle.Complete(ui::Fail(error));
}

ui::Future<ui::Unit> CoreRpcClient::close() {
  if (!close_op_) {
    // Set before the pending calls fail, so that an invoke made in response to such a failure is
    // refused at once. A repeated close skips all of this and returns the same future.
    closed_ = true;
    FailPending(CoreFailure("transport_disconnected", "Core RPC client is closed"));
    frame_sub_.Cancel();
    event_sub_.Cancel();
    close_op_ = ui::MakeReadyFuture(ui::Unit{});
  }
  return *close_op_;
}

}  // namespace zelk::app
