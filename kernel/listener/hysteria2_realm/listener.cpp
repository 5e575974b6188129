#include "kernel/listener/hysteria2_realm/listener.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/listener/common/loops.h"
#include "kernel/listener/hysteria2_realm/http.h"

namespace zelk::hysteria2_realm {

namespace asio = boost::asio;

struct Listener::State {
  std::vector<std::shared_ptr<netio::TcpListener>> listeners;
  std::shared_ptr<server> srv;
  listener::common::ClosedFlag closed = listener::common::NewClosedFlag();
  std::shared_ptr<asio::steady_timer> sweep;
};

namespace {

netio::Task<void> Reaper(std::weak_ptr<Listener::State> weak, std::shared_ptr<asio::steady_timer> timer) {
  for (;;) {
    timer->expires_after(std::chrono::seconds(1));
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    auto st = weak.lock();
    if (ec || !st || st->closed->load()) co_return;
    st->srv->reaper(Clock::now());
  }
}

}  // namespace

std::shared_ptr<Listener> Listener::Serve(const asio::any_io_executor& ex,
                                          std::vector<std::shared_ptr<netio::TcpListener>> listeners,
                                          std::shared_ptr<server> srv) {
  auto st = std::make_shared<State>();
  st->listeners = std::move(listeners);
  st->srv = std::move(srv);
  for (const auto& l : st->listeners) {
    listener::common::StartAcceptLoop(ex, l, st->closed,
                                      [srv = st->srv](netio::ConnPtr conn) { return serveConn(std::move(conn), srv); });
  }
  auto strand = asio::make_strand(ex);
  st->sweep = std::make_shared<asio::steady_timer>(strand);
  asio::co_spawn(strand, Reaper(st, st->sweep), asio::detached);
  return std::shared_ptr<Listener>(new Listener(std::move(st)));
}

Listener::~Listener() { (void)Close(); }

Result<void> Listener::Close() {
  if (st_->closed->exchange(true)) return {};
  Result<void> last;
  for (const auto& l : st_->listeners) {
    if (auto r = l->Close(); !r) last = r;
  }
  asio::post(st_->sweep->get_executor(), [t = st_->sweep] { t->cancel(); });
  return last;
}

std::vector<netio::Addr> Listener::AddrList() const {
  std::vector<netio::Addr> out;
  for (const auto& l : st_->listeners) out.push_back(l->LocalAddr());
  return out;
}

}  // namespace zelk::hysteria2_realm
