/*
 * Opens the listeners, gives every accepted connection to serveConn with the same shared server
 * state, and runs a timer task beside them that removes expired sessions until the listener is
 * closed.
 */
#include "kernel/listener/hysteria2_realm/listener.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/listener/hysteria2_realm/http.h"
#include "kernel/listener/security/security.h"

namespace zelk::hysteria2_realm {
namespace {

namespace asio = boost::asio;

netio::Task<void> Reaper(std::shared_ptr<server> srv, std::shared_ptr<asio::steady_timer> timer) {
  for (;;) {
    timer->expires_after(std::chrono::seconds(1));
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    // An error here means that the timer was cancelled, which is how closing the listener ends
    // this task.
    if (ec) co_return;
    srv->reaper(Clock::now());
  }
}

}  // namespace

Result<std::shared_ptr<Listener>> New(listener::inbound::ListenConfig& lc, const std::string& listen,
                                      const listener::config::TLSServer& tls, std::shared_ptr<server> srv) {
  auto listeners = listener::security::ListenSecured(
      lc, listen, tls, nullptr, [srv](netio::ConnPtr conn) { return serveConn(std::move(conn), srv); });
  // Returning before the sweep is started leaves no task behind when listening fails.
  if (!listeners) return Fail(listeners.error());
  auto l = std::make_shared<Listener>(std::move(*listeners));
  auto timer = std::make_shared<asio::steady_timer>(asio::make_strand(lc.Executor()));
  asio::co_spawn(timer->get_executor(), Reaper(srv, timer), asio::detached);
  // Close may be called from any thread, and a timer must not be used from two at once, so the
  // cancel is posted to the strand on which the sweep runs.
  l->OnClose([timer] { asio::post(timer->get_executor(), [timer] { timer->cancel(); }); });
  return l;
}

}  // namespace zelk::hysteria2_realm
