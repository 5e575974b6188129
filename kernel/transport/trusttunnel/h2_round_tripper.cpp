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
    auto session = co_await Session(ctx);
    if (!session) co_return Fail(session.error());
    auto stream = (*session)->Request({{":method", "CONNECT"},
                                       {":authority", std::move(authority)},
                                       {"user-agent", std::move(user_agent)},
                                       {"proxy-authorization", std::move(auth)}});
    if (!stream) co_return Fail(stream.error());
    Watch(*stream, co_await boost::asio::this_coro::executor);
    StatusFn status = [s = *stream]() -> netio::Task<Result<int>> {
      auto head = co_await s->Head();
      if (!head) co_return Fail(head.error());
      const std::string* st = mux::FindHeader(*head, ":status");
      co_return st ? std::atoi(st->c_str()) : 0;
    };
    co_return Opened{*stream, std::move(status)};
  }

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
  netio::Task<Result<std::shared_ptr<mux::H2Session>>> Session(Context ctx) {
    co_await dialing_.Lock();
    AsyncLockGuard guard(&dialing_);
    {
      std::lock_guard lock(mu_);
      if (session_ && !session_->Err() && !session_->Draining()) co_return session_;
    }
    // The connection serves later flows too: the caller's context must not end it.
    (void)ctx;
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
    auto session = mux::StartHttp2(*secured, mux::Role::kClient, std::move(options), co_await boost::asio::this_coro::executor);
    if (!session) {
      (void)(*secured)->Close();
      co_return Fail(session.error());
    }
    auto idle = IdleCloser::Start(co_await boost::asio::this_coro::executor, o_.IdleTimeout,
                                  [weak = std::weak_ptr<mux::H2Session>(*session)] {
                                    if (auto s = weak.lock()) s->Close();
                                  });
    std::shared_ptr<IdleCloser> old;
    std::lock_guard lock(mu_);
    old = std::exchange(idle_, idle);
    if (old) old->Stop();
    session_ = *session;
    co_return session_;
  }

  // The request counts against the connection's idle time until its stream is over.
  void Watch(const mux::H2StreamPtr& stream, const boost::asio::any_io_executor& ex) {
    std::shared_ptr<IdleCloser> idle;
    {
      std::lock_guard lock(mu_);
      idle = idle_;
    }
    if (!idle) return;
    idle->Enter();
    boost::asio::co_spawn(
        ex,
        [](std::shared_ptr<IdleCloser> idle, mux::H2StreamPtr s) -> netio::Task<void> {
          co_await s->Ended();
          idle->Leave();
        }(std::move(idle), stream),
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
