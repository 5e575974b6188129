#include "kernel/common/testing/tcp_pair.h"

#include <boost/asio/this_coro.hpp>

#include "kernel/common/netio/tcp.h"

namespace zelk::testing {

netio::Task<std::pair<netio::ConnPtr, netio::ConnPtr>> TcpPair() {
  auto ex = co_await boost::asio::this_coro::executor;
  auto ln = netio::ListenTCP(ex, netio::Addr::FromIP("tcp", *netio::ParseIP("127.0.0.1"), 0)).value();
  auto dialed = co_await netio::DialTCP(ln->LocalAddr());
  auto accepted = co_await ln->Accept();
  (void)ln->Close();
  co_return std::pair{dialed.value(), accepted.value().conn};
}

}  // namespace zelk::testing
