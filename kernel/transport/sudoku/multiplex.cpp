/*
 * Opens and accepts TCP streams over one shared Sudoku connection, and keeps a client session
 * available. A dial obtains the current session or creates one, then opens a stream whose first
 * payload is the encoded target; the server reads that target back before handing the stream on.
 * The dialer's session and flags are shared by concurrent dials and a background maintainer under
 * one mutex, which is released before anything is awaited on the dial path. The first successful
 * dial starts the maintainer, which replaces the session whenever it ends.
 */
#include "kernel/transport/sudoku/multiplex.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/common/utils/text.h"
#include "kernel/transport/sudoku/address.h"
#include "kernel/transport/sudoku/kip.h"
#include "kernel/transport/sudoku/obfs/httpmask/tunnel_conn.h"

namespace zelk::sudoku {

netio::Task<Result<std::shared_ptr<MultiplexClient>>> StartMultiplexClient(Context ctx, netio::ConnPtr conn) {
  if (!conn) co_return Fail(Error("nil conn"));
  // The start message has to precede all mux frames, because it tells the server what the
  // connection carries. On a failure here or in the wait below the connection is not closed;
  // getOrCreateClient does that.
  if (auto w = co_await WriteKIPMessage(conn.get(), KIPTypeStartMux, {}); !w) {
    co_return Failf("write mux start failed: {}", w.error());
  }
  // A session tunnel is used once its first pull and upload went through.
  if (auto r = co_await httpmask::WaitTunnelReady(ctx, conn); !r)
    co_return Failf("warm mux tunnel failed: {}", r.error());
  auto ex = co_await boost::asio::this_coro::executor;
  co_return std::make_shared<MultiplexClient>(mux::StartSudokuSession(std::move(conn), mux::Role::kClient, ex));
}

netio::Task<Result<netio::ConnPtr>> MultiplexClient::Dial(Context ctx, std::string address) {
  // IsClosed is also true for a null session, so sess_ can be used below.
  if (IsClosed()) co_return Fail(Error("multiplex session is closed"));
  if (utils::TrimSpace(address).empty()) co_return Fail(Error("target address cannot be empty"));
  auto payload = EncodeAddress(address);
  if (!payload) co_return Failf("encode target address failed: {}", payload.error());
  if (auto e = ctx.Err()) co_return Fail(std::move(*e));
  co_return sess_->OpenWith(*payload);
}

netio::Task<Result<std::shared_ptr<MultiplexServer>>> AcceptMultiplexServer(netio::ConnPtr conn) {
  if (!conn) co_return Fail(Error("nil conn"));
  auto ex = co_await boost::asio::this_coro::executor;
  co_return std::make_shared<MultiplexServer>(mux::StartSudokuSession(std::move(conn), mux::Role::kServer, ex));
}

netio::Task<Result<MultiplexServer::Accepted>> MultiplexServer::AcceptTCP() {
  if (!sess_) co_return Fail(Error("nil session"));
  auto s = co_await sess_->Accept();
  if (!s) co_return Fail(std::move(s.error()));
  // The opening's payload, the target, is what the stream reads first.
  auto target = co_await DecodeAddress(s->get());
  // A bad target closes only this stream; the session stays open and AcceptTCP can be called
  // again.
  if (!target) {
    (void)(*s)->Close();
    co_return Fail(std::move(target.error()));
  }
  co_return Accepted{std::move(*s), std::move(*target)};
}

// The dialer has to be owned by a shared_ptr, as here: startMaintaining hands out weak_from_this,
// which would otherwise be empty and end the maintainer at once.
Result<std::shared_ptr<MultiplexDialer>> NewMultiplexDialer(MultiplexBaseDialer dialBase) {
  if (!dialBase) return Fail(Error("nil multiplex base dialer"));
  return std::make_shared<MultiplexDialer>(std::move(dialBase));
}

// Lets one task at a time create the session. The first to find none sets creating_ and dials
// outside the lock; the others wait on create_done_ and then look again. A waiter does not inherit
// the creator's error but may become the next creator itself.
netio::Task<Result<std::shared_ptr<MultiplexClient>>> MultiplexDialer::getOrCreateClient(Context ctx) {
  for (;;) {
    std::shared_ptr<notify::Signal> wait;
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return Fail(ErrNetClosing());
      if (client_ && !client_->IsClosed()) co_return client_;
      if (creating_) {
        // Copied under the lock, since the creator moves create_done_ out when it finishes.
        wait = create_done_;
      } else {
        creating_ = true;
        create_done_ = notify::Signal::Make();
      }
    }
    if (wait) {
      // Another task is creating the session: use its result, or start again.
      auto w = notify::Waker::Make();
      wait->Subscribe(w, 0);
      int index = co_await w->Wait();
      wait->Unsubscribe(w.get());
      if (index == notify::kCanceled) co_return Fail(ErrNetClosing());
      if (auto e = ctx.Err()) co_return Fail(std::move(*e));
      continue;
    }
    Result<std::shared_ptr<MultiplexClient>> made = Fail(ErrNetClosing());
    auto base = co_await dial_base_(ctx);
    if (!base) {
      made = Fail(std::move(base.error()));
    } else {
      made = co_await StartMultiplexClient(ctx, *base);
      if (!made) (void)(*base)->Close();
    }
    std::shared_ptr<notify::Signal> done;
    {
      std::lock_guard lock(mu_);
      creating_ = false;
      done = std::move(create_done_);
      // Close may have run during the dial, when client_ held nothing for it to close, so the new
      // session is closed here instead of being stored.
      if (made && closed_) {
        (*made)->Close();
        made = Fail(ErrNetClosing());
      } else if (made) {
        client_ = *made;
      }
    }
    // Waiters are woken after the result is stored and the lock released, because the first thing
    // they do is take mu_ and read client_.
    done->Close();
    co_return made;
  }
}

void MultiplexDialer::discardClient(const std::shared_ptr<MultiplexClient>& c) {
  std::lock_guard lock(mu_);
  // Compared by pointer, so a task that noticed the death of an old session late does not drop its
  // replacement.
  if (client_ == c) client_.reset();
}

netio::Task<Result<netio::ConnPtr>> MultiplexDialer::Dial(Context ctx, std::string address) {
  std::optional<Error> last;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto c = co_await getOrCreateClient(ctx);
    // Failing to create a session ends the dial at once; the second attempt is only for a session
    // that died while opening the stream.
    if (!c) co_return Fail(std::move(c.error()));
    auto s = co_await (*c)->Dial(ctx, address);
    if (s) {
      startMaintaining(co_await boost::asio::this_coro::executor);
      co_return s;
    }
    // A refusal on a live session is the caller's (a bad target); a dead session is replaced.
    if (!(*c)->IsClosed()) co_return Fail(std::move(s.error()));
    discardClient(*c);
    last = std::move(s.error());
  }
  // Reached only after both attempts found a dead session, so last is set.
  co_return Failf("multiplex open stream failed: {}", *last);
}

Result<void> MultiplexDialer::Close() {
  std::shared_ptr<MultiplexClient> c;
  CancelFunc stop;
  {
    std::lock_guard lock(mu_);
    // The destructor calls Close again after an explicit one; the second call does nothing.
    if (closed_) return {};
    closed_ = true;
    c = std::move(client_);
    stop = std::move(maintain_stop_);
  }
  stop();
  if (c) c->Close();
  return {};
}

MultiplexDialer::~MultiplexDialer() { (void)Close(); }

void MultiplexDialer::startMaintaining(const boost::asio::any_io_executor& ex) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  {
    std::lock_guard lock(mu_);
    // Runs after each successful dial, but maintaining_ is never reset, so a dialer gets at most
    // one maintainer.
    if (closed_ || maintaining_) return;
    maintaining_ = true;
    maintain_stop_ = std::move(cancel);
  }
  // Outside the lock: the maintainer may start at once on this thread.
  boost::asio::co_spawn(ex, Maintain(weak_from_this(), std::move(ctx)), boost::asio::detached);
}

namespace {

// Waits d; false when ctx ended first.
netio::Task<bool> waitMultiplexRetry(const Context& ctx, Duration d) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  (void)co_await (ctx.Wait() || t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  co_return !ctx.Done();
}

// Failed attempts are spaced 250, 500, 1000, 2000 and 4000 ms apart, then 5 s, where the doubled 8
// s is capped.
constexpr Duration kFirstRetry = std::chrono::milliseconds(250);
constexpr Duration kLongestRetry = std::chrono::seconds(5);
// How often the maintainer looks whether its session has ended.
constexpr Duration kWatchInterval = std::chrono::milliseconds(100);

}  // namespace

// The maintainer holds the dialer only while it works on it, so a dialer dropped without
// Close still goes away (and its destructor closes the session).
netio::Task<void> MultiplexDialer::Maintain(std::weak_ptr<MultiplexDialer> weak, Context ctx) {
  Duration delay = kFirstRetry;
  for (;;) {
    std::shared_ptr<MultiplexClient> c;
    {
      auto self = weak.lock();
      if (!self) co_return;
      // Goes through the same creation path as Dial, so the two share one session instead of
      // making two.
      auto made = co_await self->getOrCreateClient(ctx);
      if (made) {
        c = *made;
      } else {
        std::lock_guard lock(self->mu_);
        if (self->closed_) co_return;
      }
    }
    if (!c) {
      if (ctx.Done() || !co_await waitMultiplexRetry(ctx, delay)) co_return;
      delay = std::min(delay * 2, kLongestRetry);
      continue;
    }
    delay = kFirstRetry;
    // Only the session is held while polling, not the dialer.
    while (!c->IsClosed()) {
      if (!co_await waitMultiplexRetry(ctx, kWatchInterval)) co_return;
    }
    if (auto self = weak.lock()) self->discardClient(c);
    // Lets go of the dead session before the pause instead of keeping it alive through it.
    c.reset();
    if (!co_await waitMultiplexRetry(ctx, kFirstRetry)) co_return;
  }
}

}  // namespace zelk::sudoku
