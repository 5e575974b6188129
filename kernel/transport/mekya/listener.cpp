/*
 * Runs an HTTP server whose sessions feed a packet connection, with an mKCP listener on top that
 * supplies the accepted streams. Start builds the layers from the packet connection upwards and
 * then spawns two tasks: Serve accepts HTTP connections and hands each to a ServeOne task, and
 * Sweep ends idle sessions. These tasks hold the listener weakly while they wait, so dropping its
 * last owner closes it. The set of served connections and the closed flag share one mutex.
 */
#include "kernel/transport/mekya/listener.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/runtime/runtime.h"
#include "kernel/transport/mekya/idle_conn.h"
#include "kernel/transport/xhttp/server_conn.h"
#include "kernel/transport/xhttp/sleep.h"

namespace zelk::mekya {

Result<std::shared_ptr<Listener>> Start(const boost::asio::any_io_executor& ex, Context ctx,
                                        std::shared_ptr<netio::TcpListener> outer, Config cfg) {
  std::shared_ptr<Listener> l(new Listener(std::move(outer)));
  l->executor_ = ex;
  l->packet_conn_ = std::make_shared<wrappedPacketConn>(ctx, l->outer_->LocalAddr());
  auto kcp = mkcp::Start(ex, ctx, l->packet_conn_, cfg.KCP);
  // On this path the half-built listener is destroyed, and its destructor closes the outer
  // listener as well.
  if (!kcp) {
    (void)l->packet_conn_->Close();
    return Fail(std::move(kcp.error()));
  }
  l->mkcp_ = std::move(*kcp);
  l->server_ = std::make_shared<server>(ctx, std::move(cfg), l->packet_conn_, l->executor_);
  boost::asio::co_spawn(l->executor_, Listener::Serve(l), boost::asio::detached);
  boost::asio::co_spawn(l->executor_, Listener::Sweep(l->server_, l->closed_signal_), boost::asio::detached);
  if (ctx.CanEnd()) {
    std::weak_ptr<Listener> weak = l;
    // Taken on the listener's executor: the ending thread holding the listener while its
    // other owners let go would destroy it there. The destructor waits for a running action.
    l->watch_ = ctx.AfterFunc([weak, ex = l->executor_] {
      boost::asio::post(ex, [weak] {
        if (auto self = weak.lock()) (void)self->Close();
      });
    });
  }
  return l;
}

netio::Task<Result<std::shared_ptr<Listener>>> Listen(Context ctx, std::shared_ptr<netio::TcpListener> outer,
                                                      Config cfg) {
  co_return Start(co_await boost::asio::this_coro::executor, std::move(ctx), std::move(outer), std::move(cfg));
}

Listener::~Listener() {
  watch_.StopAndWait();
  (void)Close();
}

netio::Task<void> Listener::Serve(std::shared_ptr<Listener> self) {
  std::weak_ptr<Listener> weak = self;
  // The loop holds these parts itself, as it must go on using them once the listener is released;
  // it ends when Accept on the outer listener fails.
  auto outer = self->outer_;
  auto kcp = self->mkcp_;
  auto pc = self->packet_conn_;
  self.reset();  // the loop does not keep the listener alive
  for (;;) {
    auto c = co_await outer->Accept();
    if (!c) {
      // A closed outer listener is the normal result of Close, which shuts the mKCP side itself.
      // After any other failure nobody else would, and callers waiting in Accept would not learn
      // that no new HTTP connections can come.
      if (!c.error().Is(ErrorKind::kClosed)) {
        (void)kcp->Close();
        (void)pc->Close();
      }
      co_return;
    }
    boost::asio::co_spawn(c->executor, ServeOne(weak, std::move(c->conn)), boost::asio::detached);
  }
}

netio::Task<void> Listener::ServeOne(std::weak_ptr<Listener> weak, netio::ConnPtr conn) {
  auto watched = idleConn::New(std::move(conn), kHTTPIdleTimeout);
  auto self = weak.lock();
  if (!self || !self->Track(watched)) co_return;
  // Only the handler is kept while the connection is served, so a long-lived connection does not
  // keep the listener alive.
  auto handler = self->server_;
  self.reset();
  co_await xhttp::ServeConn(watched, xhttp::HTTPHandler([handler](xhttp::ResponseWriter& w, xhttp::Request& req) {
                              return handler->ServeHTTP(w, req);
                            }));
  (void)watched->Close();
  if (auto l = weak.lock()) l->Untrack(watched);
}

bool Listener::Track(const netio::ConnPtr& conn) {
  {
    std::lock_guard lock(mu_);
    // Close sets the flag and takes the set under the same lock, so a connection is either in the
    // set that Close goes through or refused here.
    if (!closed_) {
      served_.insert(conn);
      return true;
    }
  }
  (void)conn->Close();
  return false;
}

void Listener::Untrack(const netio::ConnPtr& conn) {
  std::lock_guard lock(mu_);
  served_.erase(conn);
}

netio::Task<Result<netio::TcpListener::Accepted>> Listener::Accept() {
  auto c = co_await mkcp_->Accept();
  if (!c) co_return Fail(std::move(c.error()));
  // Each stream gets a strand of its own on the listener's executor.
  co_return Accepted{std::move(*c), NewStrandOf(executor_)};
}

netio::Task<void> Listener::Sweep(std::weak_ptr<server> weak, std::shared_ptr<notify::Signal> closed) {
  using namespace boost::asio::experimental::awaitable_operators;
  for (;;) {
    auto which = co_await (closed->Wait() || xhttp::SleepFor(kSweepInterval));
    // Index 0 is the closed signal; otherwise the sleep ended first and a sweep is due.
    if (which.index() == 0) co_return;
    auto s = weak.lock();
    if (!s) co_return;
    // Idleness is looked at only once per interval, so a session just short of kSessionIdle at one
    // sweep stays until the next.
    s->ExpireIdle(Clock::now() - kSessionIdle);
  }
}

Result<void> Listener::Close() {
  std::set<netio::ConnPtr> served;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    // Taken out under the lock and closed after it is released, because mu_ is not recursive and
    // ServeOne's Untrack needs it too. Untrack then finds nothing to erase, which is harmless.
    served = std::move(served_);
  }
  closed_signal_->Close();
  for (const auto& c : served) (void)c->Close();
  // Null when Start failed before the mKCP listener was made.
  if (mkcp_) (void)mkcp_->Close();
  if (packet_conn_) (void)packet_conn_->Close();
  return outer_->Close();
}

}  // namespace zelk::mekya
