#include "kernel/common/net/relay.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/context/context.h"
#include "kernel/common/netio/copy.h"

namespace zelk::net {

namespace {

netio::Task<void> CopyDirection(netio::ConnPtr dst, netio::ConnPtr src) {
  auto r = co_await netio::Copy(dst, src);
  if (r) {
    netio::CloseWriteOrClose(dst);
  } else {
    (void)dst->Close();
  }
}

}  // namespace

netio::Task<void> Relay(netio::ConnPtr left, netio::ConnPtr right) {
  struct CloseBoth {
    netio::ConnPtr& l;
    netio::ConnPtr& r;
    ~CloseBoth() {
      (void)l->Close();
      (void)r->Close();
    }
  } close_both{left, right};

  auto signal = WithCancel(Context::Background());
  Context other_done = signal.first;
  CancelFunc signal_done = std::move(signal.second);
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(
      ex,
      [](netio::ConnPtr l, netio::ConnPtr r, CancelFunc done) -> netio::Task<void> {
        struct Signal {
          CancelFunc& d;
          ~Signal() { d(); }
        } signal{done};
        co_await CopyDirection(l, r);
      }(left, right, std::move(signal_done)),
      boost::asio::detached);

  co_await CopyDirection(right, left);
  co_await other_done.Wait();
}

}  // namespace zelk::net
