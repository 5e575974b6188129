/*
 * Turns the frames of an IPC server into states, events and data for subscribers, and sends
 * outgoing messages one at a time. Opening a transport restarts the server and subscribes to its
 * frames; the first byte of each frame then drives the state, and the published events wake
 * pending opens and connection waits. The results of open and close are kept, so repeated calls
 * share one run. A binding stands in front and swaps a used transport for a new one while its own
 * subscribers stay. The state is held in plain fields without a lock, so calls and frame callbacks
 * must come on one thread.
 */
#include "app/core/transport/transport.h"

#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "app/common/print/print.h"
#include "app/common/utils/utf8.h"
#include "app/core/native_bridge/native_bridge.h"

namespace zelk::app {
namespace {

using ui::commonPrint;
using ui::Error;
using ui::PrintLevel;
using ui::Result;

Error TransportClosed() { return Error::State("IPC transport is closed"); }

// For answers known at once, so that no coroutine has to be started for them.
template <class T>
ui::Future<T> Ready(T v) {
  return ui::MakeReadyFuture<T>(std::move(v));
}

}  // namespace

std::string drawUnixSocketPath() {
  // Ten digits, the most the helper takes: nine billion names, drawn from the system's
  // random source, cannot be squatted in /tmp in advance by another user.
  constexpr uint64_t kLowest = 1'000'000'000, kCount = 9'000'000'000;
  uint64_t bits = 0;
  // getrandom may be interrupted by a signal or return fewer bytes than asked, so the loop goes on
  // from the bytes it already has.
  for (size_t got = 0; got < sizeof bits;) {
    ssize_t n = ::getrandom(reinterpret_cast<char*>(&bits) + got, sizeof bits - got, 0);
    if (n < 0 && errno != EINTR) std::abort();  // a guessable name is worse than none
    if (n > 0) got += static_cast<size_t>(n);
  }
  // The remainder runs from 0 to 8,999,999,999, so the sum lies between 1,000,000,000 and
  // 9,999,999,999 and has ten digits without padding.
  return "/tmp/ZelkCloudSocket_" + std::to_string(kLowest + bits % kCount) + ".sock";
}

std::string freeUnixSocketPath(const std::function<std::string()>& draw) {
  std::string path;
  for (int attempt = 0; attempt < kSocketPathAttempts; ++attempt) {
    path = draw();
    struct stat st {};
    // lstat does not follow links, so a symlink whose target is missing still counts as taken. So
    // does a name that cannot be examined for any reason other than ENOENT.
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return path;
  }
  return path;  // every name was taken: the bind reports it
}

const std::string& unixSocketPath() {
  // Drawn on the first call and then fixed, so all callers in the process get the same path and
  // may keep the reference.
  static const std::string path = freeUnixSocketPath(drawUnixSocketPath);
  return path;
}

std::string_view TransportStateName(DesktopTransportState s) {
  switch (s) {
    case DesktopTransportState::idle:
      return "idle";
    case DesktopTransportState::starting:
      return "starting";
    case DesktopTransportState::ready:
      return "ready";
    case DesktopTransportState::connected:
      return "connected";
    case DesktopTransportState::failed:
      return "failed";
    case DesktopTransportState::closed:
      return "closed";
  }
  return "idle";
}

IpcBridgeOperations IpcBridgeOperations::Native() {
  IpcBridgeOperations ops;
  // The bridge instance is looked up when an operation runs, so building the operations does not
  // touch it.
  ops.restartIpcServer = [](const std::string& path) { return NativeBridge::instance().restartIpcServer(path); };
  ops.sendIpcMessage = [](std::string bytes) { return NativeBridge::instance().sendIpcMessage(std::move(bytes)); };
  ops.stopIpcServer = [] { return NativeBridge::instance().stopIpcServer(); };
  return ops;
}

// ---- SerialAsyncQueue ----

namespace {

// Both parameters are taken by value because the coroutine may wait long for its turn. The job
// stays in its frame until the job's task is done, which a job that is itself a coroutine lambda
// needs.
ui::Task<Result<void>> RunAfter(ui::Future<ui::Unit> previous, SerialAsyncQueue::Job job) {
  co_await std::move(previous);  // the tail never fails
  co_return co_await job();
}

// Reduces a success, an error or an exception to plain completion, so the job behind it starts in
// any case.
ui::Task<void> SwallowOutcome(ui::Future<Result<void>> job) {
  try {
    co_await std::move(job);
  } catch (...) {
  }
}

}  // namespace

ui::Future<Result<void>> SerialAsyncQueue::add(Job job) {
  // The job is chained to the old tail before the tail moves on to this job's end. With A, B and C
  // added in a row, B waits for A and C waits for B, while each caller still gets its own job's
  // result.
  auto outcome = scope_.Start(RunAfter(tail_, std::move(job)));
  tail_ = scope_.Start(SwallowOutcome(outcome));
  return outcome;
}

// ---- IPCCoreTransport ----

std::shared_ptr<IPCCoreTransport> IPCCoreTransport::Create(std::string socketPath, IpcBridgeOperations ops,
                                                           ui::Duration openTimeout) {
  return std::shared_ptr<IPCCoreTransport>(new IPCCoreTransport(std::move(socketPath), std::move(ops), openTimeout));
}

ui::Future<Result<void>> IPCCoreTransport::open() {
  if (state_ == DesktopTransportState::ready || state_ == DesktopTransportState::connected) {
    return Ready<Result<void>>({});
  }
  if (state_ == DesktopTransportState::closed) return Ready<Result<void>>(ui::Fail(TransportClosed()));
  // Never cleared: a transport whose open failed stays failed and is replaced.
  if (!open_op_) open_op_ = scope_.Start(DoOpen());
  // Calls made while the open is running, or after it failed, get the same result.
  return *open_op_;
}

ui::Task<Result<void>> IPCCoreTransport::DoOpen() {
  state_ = DesktopTransportState::starting;
  ui::Completer<Result<void>> first;
  // Listens before the server is restarted, so a ready frame that comes early is not missed.
  // Whichever comes first, ready or failed, decides the open.
  ui::Subscription waiter = events_.stream().Listen([first](const DesktopTransportEvent& ev) {
    if (std::holds_alternative<TransportReady>(ev)) first.Complete({});
    if (auto* f = std::get_if<TransportFailed>(&ev)) first.Complete(ui::Fail(f->error));
  });
  // The subscription is ours: nothing reaches this transport once it is gone.
  ui::Stream<std::string> stream = ops_.restartIpcServer(path_);
  frame_sub_ =
      stream.Listen([this](const std::string& frame) { HandleFrame(frame); },
                    [this](const Error& e) { FailureRoutine(e, e.StackTrace()); }, [this] { HandleStreamEnd(); });
  auto outcome = co_await ui::WithTimeout(first.future(), open_timeout_);
  waiter.Cancel();
  Result<void> r = outcome ? *outcome : ui::Fail(Error::Timeout("IPC server did not become ready in time"));
  if (!r) {
    // After a timeout the state is still starting and nobody has been told, so the failure is
    // published here. A failure that came by frame was published already, and a close in the
    // meantime must stay a close.
    if (state_ != DesktopTransportState::failed && state_ != DesktopTransportState::closed) {
      FailureRoutine(r.error(), r.error().StackTrace());
    }
    // HandleFrame turns frames away only once the transport is closed, so a late ready frame could
    // otherwise move this failed transport to ready.
    frame_sub_.Cancel();
  }
  co_return r;
}

void IPCCoreTransport::HandleFrame(const std::string& frame) {
  if (frame.empty() || state_ == DesktopTransportState::closed) return;
  // Read as unsigned, so that type 200 is logged as 200 and not as -56.
  const auto type = static_cast<unsigned char>(frame[0]);
  std::string_view payload = std::string_view(frame).substr(1);
  switch (type) {
    case 0:
      commonPrint().log("IPC Ready", PrintLevel::info);
      // A failure left here would answer the next waitUntilConnected at once.
      last_failure_.reset();
      state_ = DesktopTransportState::ready;
      events_.Add(TransportReady{});
      return;
    case 1: {
      std::optional<uint32_t> pid;
      if (payload.size() == 4) {
        auto b = reinterpret_cast<const unsigned char*>(payload.data());
        // Lowest byte first: D2 04 00 00 gives 210 + 4 * 256 = 1234. Each byte is widened before
        // the shift because a byte of 128 or more, shifted by 24, does not fit a signed int.
        pid = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
      }
      // The pid may be left out, but a payload of another length or a pid of 0 fails the
      // transport.
      if (!(payload.empty() || (pid && *pid != 0))) {
        FailureRoutine(Error::State("Invalid IPC connected frame"), {});
        return;
      }
      commonPrint().log(pid ? "IPC Connected: " + std::to_string(*pid) : std::string("IPC Connected"),
                        PrintLevel::info);
      last_failure_.reset();
      // Counts up with each connection, from 1, so that a disconnect event can say which
      // connection ended.
      ++generation_;
      current_ = TransportConnected{generation_};
      state_ = DesktopTransportState::connected;
      events_.Add(*current_);
      return;
    }
    case 2:
      DisconnectRoutine();
      return;
    case 3:
      if (!frames_.IsClosed()) frames_.Add(std::string(payload));
      return;
    case 4:
      // The bytes come from outside and need not be valid UTF-8; lossy decoding still yields a
      // text for the error.
      FailureRoutine(Error::State("IPC error: " + ui::DecodeUtf8Lossy(payload)), {});
      return;
    default:
      commonPrint().log("IPC unknown frame type: " + std::to_string(type), PrintLevel::warning);
  }
}

void IPCCoreTransport::DisconnectRoutine() {
  // Reached by a disconnect frame and by the end of the stream, so the second of the two finds
  // nothing to end and publishes no second event.
  if (!current_) return;
  commonPrint().log("IPC Disconnected", PrintLevel::info);
  auto ended = *current_;
  current_.reset();
  // Back to ready and not to idle: another connected frame may follow without a new open.
  state_ = DesktopTransportState::ready;
  events_.Add(TransportDisconnected{ended.generation});
}

void IPCCoreTransport::FailureRoutine(Error error, std::string stack) {
  // The first failure counts; later ones neither replace its error nor publish another event.
  if (state_ == DesktopTransportState::failed || state_ == DesktopTransportState::closed) return;
  commonPrint().log("IPC error: " + error.Text(), PrintLevel::debug);
  state_ = DesktopTransportState::failed;
  // Stored before it is published, so a subscriber that calls waitUntilConnected from its handler
  // already finds the state and the error set.
  last_failure_ = TransportFailed{std::move(error), std::move(stack)};
  events_.Add(*last_failure_);
}

void IPCCoreTransport::HandleStreamEnd() {
  if (state_ == DesktopTransportState::closed) return;
  // The disconnect comes first, so subscribers see the connection end before the transport fails.
  // An end caused by close() never gets here, because DoClose sets the state beforehand.
  DisconnectRoutine();
  FailureRoutine(Error::State("IPC server stopped unexpectedly"), "IPCCoreTransport frame stream");
}

ui::Future<Result<void>> IPCCoreTransport::send(std::string text) {
  if (state_ == DesktopTransportState::closed) return Ready<Result<void>>(ui::Fail(TransportClosed()));
  // The text is taken as UTF-8 bytes now; the job checks the state again when its turn comes.
  return send_queue_.add([this, bytes = std::move(text)] { return SendJob(bytes); });
}

ui::Task<Result<void>> IPCCoreTransport::SendJob(std::string bytes) {
  // A message queued before a close may get its turn after it, and must not reach the bridge then.
  if (state_ == DesktopTransportState::closed) co_return ui::Fail(TransportClosed());
  co_return co_await ops_.sendIpcMessage(std::move(bytes));
}

ui::Future<Result<TransportConnected>> IPCCoreTransport::waitUntilConnected(ui::Duration timeout) {
  // Answers from what is recorded where it can, a connection before a failure, and waits for
  // events only when there is neither.
  if (current_) return Ready<Result<TransportConnected>>(*current_);
  if (last_failure_) return Ready<Result<TransportConnected>>(ui::Fail(last_failure_->error));
  return scope_.Start(DoWait(timeout));
}

ui::Task<Result<TransportConnected>> IPCCoreTransport::DoWait(ui::Duration timeout) {
  // Completed by a connection, a failure or the end of the event stream, whichever is first. Ready
  // and disconnected events leave the wait running until its time limit.
  ui::Completer<Result<TransportConnected>> c;
  ui::Subscription sub = events_.stream().Listen(
      [c](const DesktopTransportEvent& ev) {
        if (auto* conn = std::get_if<TransportConnected>(&ev)) c.Complete(*conn);
        if (auto* f = std::get_if<TransportFailed>(&ev)) c.Complete(ui::Fail(f->error));
      },
      {}, [c] { c.Complete(ui::Fail(TransportClosed())); });
  auto outcome = co_await ui::WithTimeout(c.future(), timeout);
  sub.Cancel();
  if (!outcome) co_return ui::Fail(Error::Timeout("IPC connection wait timed out"));
  co_return *outcome;
}

ui::Future<Result<void>> IPCCoreTransport::close() {
  if (!close_op_) close_op_ = scope_.Start(DoClose());
  return *close_op_;
}

ui::Task<Result<void>> IPCCoreTransport::DoClose() {
  if (state_ == DesktopTransportState::closed) co_return Result<void>{};
  // Set before the first co_await, so that frames and the stream's end arriving while the server
  // stops are ignored and new sends are refused.
  state_ = DesktopTransportState::closed;
  current_.reset();
  Result<void> stopped = co_await ops_.stopIpcServer();
  frame_sub_.Cancel();
  // Ends the waits still pending in DoWait with the closed error. The streams are closed even if
  // stopping the server failed; that failure is still returned.
  events_.Close();
  frames_.Close();
  co_return stopped;
}

// ---- DesktopCoreTransportBinding ----

std::shared_ptr<DesktopCoreTransportBinding> DesktopCoreTransportBinding::Create(
    std::shared_ptr<IPCCoreTransport> first) {
  auto b = std::shared_ptr<DesktopCoreTransportBinding>(new DesktopCoreTransportBinding(std::move(first)));
  b->Forward();
  return b;
}

// Passes on data and errors but not the end of the transport's streams, so the binding's own
// streams stay open when a transport is closed for a swap.
void DesktopCoreTransportBinding::Forward() {
  // The forwarding subscriptions are ours and end with the binding.
  event_fwd_ = transport_->events().Listen([this](const DesktopTransportEvent& ev) { events_.Add(ev); },
                                           [this](const Error& e) { events_.AddError(e); });
  frame_fwd_ = transport_->frames().Listen([this](const std::string& f) { frames_.Add(f); },
                                           [this](const Error& e) { frames_.AddError(e); });
}

ui::Future<Result<void>> DesktopCoreTransportBinding::replace(std::shared_ptr<IPCCoreTransport> next) {
  if (closed_) {
    return Ready<Result<void>>(ui::Fail(Error::State("IPC transport binding is closed")));
  }
  return scope_.Start(DoReplace(std::move(next)));
}

ui::Task<Result<void>> DesktopCoreTransportBinding::DoReplace(std::shared_ptr<IPCCoreTransport> next) {
  // Forwarding is cut before the old transport closes, so without this event subscribers would not
  // hear that their connection is gone.
  if (transport_->state() == DesktopTransportState::connected && !events_.IsClosed()) {
    events_.Add(
        TransportFailed{Error::State("Connected IPC transport was replaced"), "DesktopCoreTransportBinding.replace"});
  }
  event_fwd_.Cancel();
  frame_fwd_.Cancel();
  // The old transport stays alive until its close is done.
  auto old = transport_;
  Result<void> closed = co_await old->close();
  // close() can run during the wait above, so the flag that replace() tested is tested again.
  if (closed_) {
    // The binding was closed meanwhile: the new transport is never used.
    co_await next->close();
    co_return closed;
  }
  transport_ = std::move(next);
  Forward();
  co_return closed;
}

ui::Future<Result<void>> DesktopCoreTransportBinding::close() {
  if (!close_op_) close_op_ = scope_.Start(DoClose());
  return *close_op_;
}

ui::Task<Result<void>> DesktopCoreTransportBinding::DoClose() {
  // Set before the first co_await, so a replace that is waiting for its old transport sees it and
  // does not install the new one.
  closed_ = true;
  event_fwd_.Cancel();
  frame_fwd_.Cancel();
  auto current = transport_;
  Result<void> closed = co_await current->close();
  // The binding's streams end only after the transport's close has finished.
  events_.Close();
  frames_.Close();
  co_return closed;
}

}  // namespace zelk::app
