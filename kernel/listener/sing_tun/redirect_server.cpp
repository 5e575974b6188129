/*
 * Opens up to two loopback TCP listeners, one per enabled address family, and starts an accept
 * loop on each. Each accepted connection gets its own ServeRedirected coroutine, which recovers
 * the destination from before the redirect and passes it with the connection to the shared
 * ListenerHandler. Close shuts the listeners, whose Closed() value is what the accept loops were
 * given to watch.
 */
#include "kernel/listener/sing_tun/redirect_server.h"

#include "kernel/common/log/log.h"
#include "kernel/listener/redir/redir.h"
#include "kernel/listener/sing_tun/handler.h"
#include "kernel/transport/socks5/addr.h"

namespace zelk::listener::sing_tun {
namespace {

netio::Task<void> ServeRedirected(std::shared_ptr<ListenerHandler> handler, netio::ConnPtr conn) {
  auto original = redir::parserPacket(conn);
  std::optional<netio::Addr> destination;
  // The parsed address goes through text and is parsed again, so destination stays empty both when
  // the original address cannot be read and when its text does not parse.
  if (original) destination = netio::ParseAddrPort("tcp", socks5::String(*original));
  // A connection made to this listener itself, not redirected to it, names the listener as its
  // destination: serving it would connect back here without end.
  if (destination && destination->ip && conn->LocalAddr().ip && *destination->ip == *conn->LocalAddr().ip &&
      destination->port == conn->LocalAddr().port) {
    log::Warnln("[TUN] connection from {} to the redirect listener itself refused", conn->RemoteAddr().String());
    (void)conn->Close();
    co_return;
  }
  if (!destination) {
    log::Warnln("[TUN] redirected connection from {} without its destination: {}", conn->RemoteAddr().String(),
                original ? socks5::String(*original) : original.error().Message());
    (void)conn->Close();
    co_return;
  }
  // Read before the call, because conn is moved in the same argument list and the order of
  // evaluation there is not fixed.
  auto source = conn->RemoteAddr();
  co_await handler->NewConnection(std::move(conn), std::move(source), std::move(*destination));
}

}  // namespace

Result<std::unique_ptr<RedirectServer>> RedirectServer::Listen(const boost::asio::any_io_executor& ex, bool v4, bool v6,
                                                               std::shared_ptr<ListenerHandler> handler) {
  std::unique_ptr<RedirectServer> s(new RedirectServer());
  for (bool six : {false, true}) {
    if (!(six ? v6 : v4)) continue;
    const auto loopback = six ? netio::IPAddr(boost::asio::ip::address_v6::loopback())
                              : netio::IPAddr(boost::asio::ip::address_v4::loopback());
    auto l = netio::ListenTCP(ex, netio::Addr::FromIP("tcp", loopback, 0));
    // Returning here destroys s, whose destructor closes an IPv4 listener opened in the earlier
    // pass.
    if (!l) return Failf("redirect listener: {}", l.error().Message());
    const uint16_t port = (*l)->LocalAddr().port;
    (six ? s->port6_ : s->port4_) = port;
    auto listener = std::make_unique<listener::common::StreamListener>(*l, (*l)->LocalAddr().String());
    listener::common::StartAcceptLoop(ex, *l, listener->Closed(), [handler](netio::ConnPtr conn) {
      return ServeRedirected(handler, std::move(conn));
    });
    s->listeners_.push_back(std::move(listener));
  }
  return s;
}

// A second call, such as the destructor's after an explicit Close, finds an empty list and does
// nothing.
void RedirectServer::Close() {
  for (auto& l : listeners_) (void)l->Close();
  listeners_.clear();
}

}  // namespace zelk::listener::sing_tun
