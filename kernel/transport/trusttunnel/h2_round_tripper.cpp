/*
 * Turns each tunnel request into a CONNECT stream on a shared HTTP/2 session. Open asks Session
 * for a usable session, sends the request and returns the stream at once with a function that
 * waits for the response status. Session reuses the stored session or dials, secures and starts a
 * new one, with dialing_ held across the awaits and mu_ only for short accesses to session_ and
 * idle_. Each request holds an IdleCloser::Flow until its stream ends, so the idle timer runs only
 * between requests.
 */
#include "kernel/transport/trusttunnel/h2_round_tripper.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/runtime/semaphore.h"
#include "kernel/transport/mux/h2_session.h"

namespace zelk::trusttunnel {
namespace {

constexpr auto kDialTime = std::chrono::seconds(30);

class H2RoundTripper final : public RoundTripper {
 public:
  explicit H2RoundTripper(ClientOptions o) : o_(std::move(o)) {}
  ~H2RoundTripper() override { CloseConnections(); }

  netio::Task<Result<Opened>> Open(Context ctx, std::string authority, std::string user_agent,
                                   std::string auth) override {
    auto held = co_await Session(ctx);
    // If Request fails below, held goes out of scope with its flow, which gives the idle place
    // back without a Watch.
    if (!held) co_return Fail(held.error());
    auto stream = held->session->Request({{":method", "CONNECT"},
                                          {":authority", std::move(authority)},
                                          {"user-agent", std::move(user_agent)},
                                          {"proxy-authorization", std::move(auth)}});
    if (!stream) co_return Fail(stream.error());
    Watch(*stream, std::move(held->flow), co_await boost::asio::this_coro::executor);
    // The coroutine reads s from the closure, so the StatusFn must stay alive until its task is
    // done. A response without a ":status" field gives 0, as does one whose value isn't a number.
    StatusFn status = [s = *stream]() -> netio::Task<Result<int>> {
      auto head = co_await s->Head();
      if (!head) co_return Fail(head.error());
      const std::string* st = mux::FindHeader(*head, ":status");
      co_return st ? std::atoi(st->c_str()) : 0;
    };
    co_return Opened{*stream, std::move(status)};
  }

  // Both pointers are moved out under mu_ and used after it is released, so the next Session call
  // finds no session and dials. The timer is stopped before the session is closed.
  void CloseConnections() override {
    std::shared_ptr<mux::H2Session> s;
    std::shared_ptr<IdleCloser> idle;
    {
      std::lock_guard lock(mu_);
      s = std::move(session_);
      idle = std::move(idle_);
    }
    if (idle) idle->Stop();
    if (s) s->Close();
  }

 private:
  // A session and the request's place against its idle time, taken under the lock that hands
  // the session out: the idle timer cannot close a session that was just given to a request,
  // and a request counts against its own session's timer.
  struct Held {
    std::shared_ptr<mux::H2Session> session;
    std::shared_ptr<IdleCloser::Flow> flow;
  };
  // The caller must hold mu_. Creating the Flow takes the IdleCloser's own lock inside it, so code
  // holding that lock must not take mu_.
  Held HeldLocked() { return {session_, idle_ ? std::make_shared<IdleCloser::Flow>(idle_) : nullptr}; }

  netio::Task<Result<Held>> Session(Context ctx) {
    // Requests that arrive together queue here. The first one dials, and the others then find its
    // session in the check below instead of dialling too.
    co_await dialing_.Lock();
    AsyncLockGuard guard(&dialing_);
    {
      std::lock_guard lock(mu_);
      if (session_ && !session_->Err() && !session_->Draining()) co_return HeldLocked();
    }
    // The connection serves later flows too: the caller's context must not end it.
    (void)ctx;
    // One 30 second limit covers both the TCP dial and the TLS handshake.
    auto [dialing, cancel] = WithTimeout(Context::Background(), kDialTime);
    auto raw = co_await o_.Dialer->DialContext(dialing, "tcp", o_.Server);
    if (!raw) co_return Fail(raw.error());
    auto secured = co_await vmess::StreamTLSConn(dialing, *raw, *o_.TLSConfig);
    if (!secured) {
      (void)(*raw)->Close();
      co_return Fail(secured.error());
    }
    mux::H2Options options;
    options.require_ok = false;
    options.label = "trusttunnel";
    auto session =
        mux::StartHttp2(*secured, mux::Role::kClient, std::move(options), co_await boost::asio::this_coro::executor);
    if (!session) {
      (void)(*secured)->Close();
      co_return Fail(session.error());
    }
    // The callback holds the session weakly, so a waiting timer doesn't keep a dropped session
    // alive.
    auto idle = IdleCloser::Start(co_await boost::asio::this_coro::executor, o_.IdleTimeout,
                                  [weak = std::weak_ptr<mux::H2Session>(*session)] {
                                    if (auto s = weak.lock()) s->Close();
                                  });
    std::shared_ptr<IdleCloser> old;
    std::lock_guard lock(mu_);
    old = std::exchange(idle_, idle);
    // Flows still open on the replaced session keep this closer alive, but once stopped it does
    // not arm again when they leave.
    if (old) old->Stop();
    session_ = *session;
    co_return HeldLocked();
  }

  // The request counts against the connection's idle time until its stream is over.
  static void Watch(const mux::H2StreamPtr& stream, std::shared_ptr<IdleCloser::Flow> flow,
                    const boost::asio::any_io_executor& ex) {
    if (!flow) return;
    // The flow is a coroutine parameter, not a capture, so it lives in the coroutine's frame after
    // the temporary lambda is gone. Its destruction when Ended returns is what calls Leave.
    boost::asio::co_spawn(
        ex,
        [](std::shared_ptr<IdleCloser::Flow>, mux::H2StreamPtr s) -> netio::Task<void> { co_await s->Ended(); }(
                                                                      std::move(flow), stream),
        boost::asio::detached);
  }

  const ClientOptions o_;
  AsyncMutex dialing_;
  std::mutex mu_;
  std::shared_ptr<mux::H2Session> session_;  // under mu_
  std::shared_ptr<IdleCloser> idle_;         // under mu_, session_'s
};

}  // namespace

std::unique_ptr<RoundTripper> NewH2RoundTripper(const ClientOptions& options) {
  return std::make_unique<H2RoundTripper>(options);
}

}  // namespace zelk::trusttunnel
