#include "kernel/common/net/relay.h"

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/context/context.h"
#include "kernel/common/netio/copy.h"
#include "kernel/common/netio/reset_close.h"

namespace zelk::net {

namespace {

// Whether each direction, having reached its source's end, closed its destination fully, which
// is the other's source: only then is the other's failed read our own doing.
struct Closed {
  std::atomic<bool> left{false};
  std::atomic<bool> right{false};
};

// A direction that fails (its source reset, a deadline) resets its destination: a FIN would
// pass a cut download on as a complete one. When the failure is only our own close of the
// source (the other direction ended first), the destination is closed plainly. A failed
// direction leaves its flag down, so the other resets its destination too: an upstream reset
// met first by the client's small write still reaches the client as a reset.
netio::Task<void> CopyDirection(netio::ConnPtr dst, netio::ConnPtr src, std::atomic<bool>& dst_closed,
                                const std::atomic<bool>& src_closed, netio::FirstRead first = netio::FirstRead::kWait) {
  auto r = co_await netio::Copy(dst, src, first);
  if (r) {
    dst_closed.store(true);  // before the close, which ends the other direction's read
    if (netio::CloseWriteOrClose(dst)) dst_closed.store(false);
  } else if (src_closed.load()) {
    (void)dst->Close();
  } else {
    netio::CloseWithReset(dst);
  }
}

}  // namespace

netio::Task<void> Relay(netio::ConnPtr left, netio::ConnPtr right, LeftFirst left_first, RightFirst right_first) {
  struct CloseBoth {
    netio::ConnPtr& l;
    netio::ConnPtr& r;
    ~CloseBoth() {
      (void)l->Close();
      (void)r->Close();
    }
  } close_both{left, right};

  auto closed = std::make_shared<Closed>();
  auto signal = WithCancel(Context::Background());
  Context other_done = signal.first;
  CancelFunc signal_done = std::move(signal.second);
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(
      ex,
      [](netio::ConnPtr l, netio::ConnPtr r, std::shared_ptr<Closed> c, CancelFunc done, netio::FirstRead first)
          -> netio::Task<void> {
        struct Signal {
          CancelFunc& d;
          ~Signal() { d(); }
        } signal{done};
        co_await CopyDirection(l, r, c->left, c->right, first);
      }(left, right, closed, std::move(signal_done),
          right_first == RightFirst::kNothingYet ? netio::FirstRead::kNotYet : netio::FirstRead::kWait),
      boost::asio::detached);

  co_await CopyDirection(right, left, closed->right, closed->left,
                         left_first == LeftFirst::kReadAtOnce ? netio::FirstRead::kAtOnce : netio::FirstRead::kWait);
  co_await other_done.Wait();
}

}  // namespace zelk::net
