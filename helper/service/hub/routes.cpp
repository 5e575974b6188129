/*
 * Turns a parsed request into a reply by way of the core supervisor. Handle matches the route and
 * awaits that route's coroutine, which checks its parameters and passes a job to the blocking pool
 * through RunJob; the job then talks to the supervisor. Failures arrive on two paths: errors the
 * supervisor returns are mapped to replies inside the job, while exceptions come back as text and
 * are worded by the route's coroutine. Logs are the exception, answered directly without a job.
 * The shared state is the supervisor behind core_, with its log.
 */
#include "helper/service/hub/routes.h"

#include <fcntl.h>

#include <cerrno>
#include <exception>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kernel/common/posix/unique_fd.h"
#include "kernel/common/runtime/runtime.h"

namespace zelk::hub {
namespace {

// An exception_ptr cannot be inspected directly, so it is rethrown and caught by type. The second
// handler covers thrown objects that do not derive from std::exception.
std::string Describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown fault";
  }
}

// Runs one job on the blocking pool: its reply, or the description of how it failed.
boost::asio::awaitable<std::expected<HttpResponse, std::string>> RunJob(std::function<HttpResponse()> job) {
  // Both locals live in the coroutine frame and the job writes to reply by reference. This relies
  // on the co_await below not resuming before the job has ended.
  std::optional<HttpResponse> reply;
  std::string failure;
  try {
    auto run = [&reply, &job] { reply.emplace(job()); };
    co_await RunBlocking(std::move(run));
  } catch (...) {
    failure = Describe(std::current_exception());
  }
  // Success is decided by reply and not by an empty failure text, since an exception's what() may
  // itself be empty.
  if (reply) co_return std::move(*reply);
  co_return std::unexpected(std::move(failure));
}

}  // namespace

// The request is taken by value so that it stays in the coroutine frame for as long as the
// coroutine is suspended.
boost::asio::awaitable<HttpResponse> HelperRoutes::Handle(HttpRequest request) {
  auto routed = MatchRoute(request);
  if (!routed) co_return handle_rejection(routed.error());
  HttpResponse reply;
  switch (routed->route) {
    case Route::kPing: {
      // The alternative read must be the one MatchRoute stores for this route; with any other,
      // std::get throws.
      PingParams params = std::get<PingParams>(std::move(routed->params));
      reply = co_await ping_request(std::move(params));
      break;
    }
    case Route::kStart: {
      StartParams params = std::get<StartParams>(std::move(routed->params));
      reply = co_await start_request(std::move(params));
      break;
    }
    case Route::kStop: {
      StopParams params = std::get<StopParams>(std::move(routed->params));
      reply = co_await stop_request(std::move(params));
      break;
    }
    case Route::kLogs:
      // Runs on the calling task, as it only copies lines from memory.
      reply = get_logs();
      break;
  }
  co_return reply;
}

boost::asio::awaitable<HttpResponse> HelperRoutes::ping_request(PingParams params) {
  // The lambda refers to params in this coroutine's frame, which outlives the job because the
  // frame waits for it. The object itself must also outlive the await, as this is captured too.
  auto done = co_await RunJob([this, &params] { return PingJob(params); });
  if (done) co_return std::move(*done);
  // A fault keeps the form of a ping reply: status 409, plain text and the protocol header, where
  // start and stop answer a fault with a JSON 500.
  co_return ping_response(false, "Helper ping task failed: " + done.error());
}

boost::asio::awaitable<HttpResponse> HelperRoutes::start_request(StartParams params) {
  // Both checks run before a job is queued, so malformed input never reaches the supervisor. The
  // address comes first, and if both values are bad only the address is reported.
  if (!IsValidCoreAddress(params.address)) {
    co_return error_response("invalidRequest", "invalid Core address", 400);
  }
  if (!IsValidSessionId(params.sessionId)) {
    co_return error_response("invalidRequest", "invalid Core session ID", 400);
  }
  auto done = co_await RunJob([this, &params] { return StartJob(params); });
  if (done) co_return std::move(*done);
  co_return error_response("internalError", "Core start task failed: " + done.error(), 500);
}

boost::asio::awaitable<HttpResponse> HelperRoutes::stop_request(StopParams params) {
  if (!IsValidSessionId(params.sessionId)) {
    co_return error_response("invalidRequest", "invalid Core session ID", 400);
  }
  auto done = co_await RunJob([this, &params] { return StopJob(params); });
  if (done) co_return std::move(*done);
  co_return error_response("internalError", "Core stop task failed: " + done.error(), 500);
}

HttpResponse HelperRoutes::get_logs() {
  std::vector<std::string> lines = core_->Log().Lines();
  std::string body;
  for (size_t i = 0; i < lines.size(); ++i) {
    // The newline goes between lines only: "a" and "b" give "a\nb", and an empty log gives an
    // empty body.
    if (i > 0) body += '\n';
    body += lines[i];
  }
  HttpResponse r;
  r.status = 200;
  r.headers.emplace_back("Content-Type", std::string(kTextContentType));
  r.headers.emplace_back("Cache-Control", "no-store");
  r.body = std::move(body);
  return r;
}

// The digest is compared first, so a caller with the wrong digest gets the mismatch whether or not
// the core file exists. That reply is JSON and needs the protocol header added by hand; the others
// get it from ping_response.
HttpResponse HelperRoutes::PingJob(const PingParams& params) {
  const CoreImage& image = core_->Image();
  if (!DigestMatches(params.coreSha256, image.sha256)) {
    core_->Log().log_message("Helper ping rejected a Core SHA256 mismatch");
    HttpResponse r = error_response("coreSha256Mismatch", "Core SHA256 mismatch", 409);
    AddProtocolHeader(r);
    return r;
  }
  // Logs the error and answers with the same text, so the log and the client can be matched.
  auto fail = [&](const HelperError& e) {
    core_->Log().log_message("Helper ping failed: " + e.Message());
    return ping_response(false, e.Message());
  };
  // The core is only checked to exist and be readable here; start hashes it.
  auto path = image.core_path();
  if (!path) return fail(path.error());
  // The descriptor is closed on leaving the if statement, after errno has been read in its body.
  // O_CLOEXEC keeps a process launched meanwhile by another job from inheriting it.
  if (posix::UniqueFd f(::open(path->c_str(), O_RDONLY | O_CLOEXEC)); !f.Valid()) {
    return fail(HelperError::FromErrno(errno));
  }
  auto own = image.own_executable();
  if (!own) return fail(own.error());
  return ping_response(true, *own);
}

HttpResponse HelperRoutes::StartJob(const StartParams& params) {
  auto started = core_->start(params.address, params.sessionId);
  if (started) return json_response(ToJson(StartResponse{started->session_id, started->pid}), 200);
  const StartError& e = started.error();
  // Each failure kind has its own code and status, so clients can tell a refused address (400)
  // from a failed verification (409). A launch failure leaves the switch for the shared helper,
  // which can also report the error number.
  switch (e.failure) {
    case StartFailure::kReleaseFailed:
      return error_response("coreStopFailed", e.error.Message(), 500);
    case StartFailure::kVerificationFailed:
      return error_response("coreVerificationFailed", e.error.Message(), 409);
    case StartFailure::kAddressRefused:
      return error_response("invalidRequest", e.error.Message(), 400);
    case StartFailure::kLaunchFailed:
      break;
  }
  return launch_failure_response(e.error);
}

HttpResponse HelperRoutes::StopJob(const StopParams& params) {
  // The presence check, the session comparison and the release all use this one slot. Locking
  // again between them would leave a gap in which another job could change the core.
  auto slot = core_->lock_surviving_poison();
  if (!slot.Core()) {
    // With nothing running, stop still answers 200, so repeating it is harmless. A session
    // mismatch below is a 409 and leaves the running core alone.
    return json_response(ToJson(StopResponse{params.sessionId, false, "notRunning"}), 200);
  }
  if (slot.Core()->session_id != params.sessionId) {
    return json_response(ToJson(StopResponse{params.sessionId, false, "sessionMismatch"}), 409);
  }
  if (auto released = slot.release_managed_core(); !released) {
    core_->Log().log_message("Helper could not stop the managed Core: " + released.error().Message());
    return error_response("coreStopFailed", released.error().Message(), 500);
  }
  return json_response(ToJson(StopResponse{params.sessionId, true, std::nullopt}), 200);
}

}  // namespace zelk::hub
