/*
 * Runs the lookup over a table of interface, network and destination, using the loopback interface
 * and a name that does not exist.
 */
#include "kernel/component/dialer/local_addr.h"

#include <gtest/gtest.h>

#include "kernel/common/testing/run_task.h"

namespace zelk::dialer {
namespace {

TEST(LocalAddrTest, LoopbackInterface) {
  struct Case {
    std::string iface, network, destination;
    // Holds either the address with port 7 or the error text, so one comparison covers success and
    // failure.
    std::string want;
  } cases[] = {
      {"lo", "tcp", "", "127.0.0.1:7"},
      {"lo", "udp6", "", "[::1]:7"},
      {"lo", "tcp", "::1", "[::1]:7"},
      {"lo", "ip4", "", "addr not found"},
      {"nonexistent0", "tcp", "", "interface not found"},
  };
  for (const auto& c : cases) {
    auto got = zelk::testing::RunTask([&]() -> netio::Task<std::string> {
      std::optional<netio::IPAddr> dest;
      // make_address throws on text that is no address, so an empty destination stays nullopt.
      if (!c.destination.empty()) dest = boost::asio::ip::make_address(c.destination);
      auto r = co_await LookupLocalAddrFromIfaceName(c.iface, c.network, dest, 7);
      co_return r ? r->String() : r.error().Message();
    });
    EXPECT_EQ(got, c.want) << c.iface << " " << c.network << " " << c.destination;
  }
}

}  // namespace
}  // namespace zelk::dialer
