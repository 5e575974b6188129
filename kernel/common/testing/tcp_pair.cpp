#include "kernel/common/testing/tcp_pair.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/common/netio/socket_conn.h"
#include "kernel/common/netio/tcp.h"

namespace zelk::testing {

netio::Task<std::pair<netio::ConnPtr, netio::ConnPtr>> TcpPair() {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  // Accepted here rather than by a TcpListener, which gives each connection a strand of its
  // own: the test task uses both ends.
  asio::ip::tcp::acceptor acceptor(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto dialed = co_await netio::DialTCP(netio::ToAddr(acceptor.local_endpoint()));
  auto [ec, accepted] = co_await acceptor.async_accept(ex, asio::as_tuple(asio::use_awaitable));
  if (ec) throw boost::system::system_error(ec);
  co_return std::pair{dialed.value(), netio::NewTcpConn(std::move(accepted))};
}

}  // namespace zelk::testing
