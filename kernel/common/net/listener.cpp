/*
 * Wraps a TCP listener so that handshakes run side by side and callers receive finished
 * connections in the order they become ready. The first Accept spawns AcceptLoop, which spawns a
 * Handshake for each raw connection; a successful Handshake queues an Offer in the shared
 * ListenerState and stays suspended until Accept answers it or the queue is refused. Queue, flags
 * and end error change under ListenerState::mu. The tasks hold the state by shared pointer, so
 * they can outlive the listener object.
 */
#include "kernel/common/net/listener.h"

#include <deque>
#include <exception>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/net/notify/notify.h"

namespace zelk::net {
namespace {

namespace asio = boost::asio;

// A ready connection offered to Accept; its handshake task waits until it is taken (0) or
// refused because the listener closed (1).
struct Offer {
  netio::TcpListener::Accepted accepted;
  std::shared_ptr<notify::Waker> answer = notify::Waker::Make();
};
constexpr int kTaken = 0;
constexpr int kRefused = 1;

struct ListenerState {
  std::shared_ptr<netio::TcpListener> inner;
  HandshakeFunc handle;
  PanicLogFunc panic_log;
  Context ctx;
  CancelFunc cancel;

  std::mutex mu;
  // Set by the first Accept, which then spawns the loop, or by a Close that comes earlier, after
  // which the loop never runs.
  bool started = false;
  bool closing = false;  // Close was called: nothing more is handed out
  bool ended = false;    // the accept loop has stopped (or never will run)
  // Set together with ended under mu, so whoever sees ended true can dereference it.
  std::optional<Error> err;
  std::deque<std::shared_ptr<Offer>> offers;
  notify::WaitList acceptors;

  // With mu held.
  void RefuseAll() {
    for (auto& o : offers) o->answer->Wake(kRefused);
    offers.clear();
  }

  void ReportFault(std::exception_ptr e) {
    if (!panic_log) return;
    try {
      // A throw from the log must not escape: the catch block in Handshake still has connections
      // to close after this call.
      panic_log(ErrorFromException(e));
    } catch (...) {
    }
  }
};

void CloseQuietly(const netio::ConnPtr& c) {
  if (!c) return;
  try {
    (void)c->Close();
  } catch (...) {
  }
}

netio::Task<void> Handshake(std::shared_ptr<ListenerState> st, netio::TcpListener::Accepted raw) {
  netio::ConnPtr ready;
  try {
    auto ctx = st->ctx;
    auto conn = raw.conn;
    auto r = co_await st->handle(ctx, conn);
    if (!r) {
      CloseQuietly(raw.conn);
      co_return;
    }
    ready = std::move(*r);
    auto offer = std::make_shared<Offer>();
    offer->accepted = {ready, raw.executor};
    {
      std::lock_guard lock(st->mu);
      if (st->closing || st->ended) {
        // Too late to queue; the answer is given here so that the wait below leads to the same
        // closing path.
        offer->answer->Wake(kRefused);
      } else {
        st->offers.push_back(offer);
        st->acceptors.WakeAll();
      }
    }
    int answer = co_await offer->answer->Wait();
    if (answer == kTaken) co_return;
    {
      std::lock_guard lock(st->mu);
      // After a refusal the queue was already cleared and this finds nothing; it matters when the
      // wait ends otherwise, with the offer still queued.
      std::erase(st->offers, offer);
    }
    // Nobody will take it: the listener closed while it was waiting.
    CloseQuietly(ready);
    CloseQuietly(raw.conn);
  } catch (...) {
    st->ReportFault(std::current_exception());
    CloseQuietly(ready);
    CloseQuietly(raw.conn);
  }
}

netio::Task<void> AcceptLoop(std::shared_ptr<ListenerState> st) {
  Error end = ErrNetClosing();
  try {
    for (;;) {
      auto a = co_await st->inner->Accept();
      if (!a) {
        end = std::move(a.error());
        break;
      }
      if (!a->executor) a->executor = co_await asio::this_coro::executor;
      // Copied out first because the argument that moves *a may be evaluated before the executor
      // argument.
      auto ex = a->executor;
      asio::co_spawn(ex, Handshake(st, std::move(*a)), asio::detached);
    }
  } catch (...) {
    end = ErrorFromException(std::current_exception());
  }
  std::lock_guard lock(st->mu);
  st->err = std::move(end);
  st->ended = true;
  st->RefuseAll();
  st->acceptors.WakeAll();
}

class HandleContextListener final : public netio::TcpListener {
 public:
  explicit HandleContextListener(std::shared_ptr<ListenerState> st) : st_(std::move(st)) {}
  ~HandleContextListener() override { (void)Close(); }

  netio::Task<Result<Accepted>> Accept() override {
    auto st = st_;
    bool start = false;
    {
      std::lock_guard lock(st->mu);
      if (!st->started) start = st->started = true;
    }
    if (start) {
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(ex, AcceptLoop(st), asio::detached);
    }
    for (;;) {
      auto w = notify::Waker::Make();
      {
        std::lock_guard lock(st->mu);
        while (!st->offers.empty() && !st->closing) {
          auto offer = std::move(st->offers.front());
          st->offers.pop_front();
          // An offer that already has another answer is skipped and the next one tried.
          if (offer->answer->Wake(kTaken)) co_return std::move(offer->accepted);
        }
        // Tests ended, not closing: after Close a waiting Accept goes round again and sleeps until
        // AcceptLoop has stored its error.
        if (st->ended) co_return Fail(*st->err);
        // Registered under the same lock that found the queue empty, so an offer pushed right
        // after still wakes this caller.
        st->acceptors.Add(w, 0);
      }
      int index = co_await w->Wait();
      {
        std::lock_guard lock(st->mu);
        st->acceptors.Remove(w.get());
      }
      if (index == notify::kCanceled) co_return Fail(Error("operation canceled", ErrorKind::kCanceled));
    }
  }

  netio::Addr LocalAddr() const override { return st_->inner->LocalAddr(); }

  Result<void> Close() override {
    st_->cancel();
    {
      std::lock_guard lock(st_->mu);
      if (!st_->started) {
        st_->started = true;
        st_->ended = true;
        st_->err = ErrNetClosing();
      }
      st_->closing = true;
      st_->RefuseAll();
      st_->acceptors.WakeAll();
    }
    return st_->inner->Close();
  }

 private:
  std::shared_ptr<ListenerState> st_;
};

}  // namespace

std::shared_ptr<netio::TcpListener> NewHandleContextListener(const Context& ctx,
                                                             std::shared_ptr<netio::TcpListener> listener,
                                                             HandshakeFunc handle, PanicLogFunc panic_log) {
  auto st = std::make_shared<ListenerState>();
  st->inner = std::move(listener);
  st->handle = std::move(handle);
  st->panic_log = std::move(panic_log);
  // A child context lets Close cancel this listener's handshakes and leave the caller's ctx alone.
  auto [c, cancel] = WithCancel(ctx);
  st->ctx = c;
  st->cancel = std::move(cancel);
  return std::make_shared<HandleContextListener>(std::move(st));
}

}  // namespace zelk::net
