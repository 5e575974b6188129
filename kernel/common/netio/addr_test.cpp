#include "kernel/common/netio/addr.h"

#include <string>

#include <gtest/gtest.h>

namespace zelk::netio {
namespace {

namespace asio = boost::asio;

// The text of an address as logs, errors and connection records show it: written without the
// host's own string, it must read exactly as "host:port" of Host() did.
TEST(Addr, StringReadsAsHostAndPortJoined) {
  struct Case {
    Addr addr;
    std::string want;
  };
  asio::ip::address_v6 scoped = asio::ip::make_address_v6("fe80::1");
  scoped.scope_id(7);
  const Case cases[] = {
      {Addr::FromIP("tcp", asio::ip::make_address("127.0.0.1"), 14264), "127.0.0.1:14264"},
      {Addr::FromIP("tcp", asio::ip::make_address("255.255.255.255"), 65535), "255.255.255.255:65535"},
      {Addr::FromIP("udp", asio::ip::make_address("0.0.0.0"), 0), "0.0.0.0:0"},
      {Addr::FromIP("tcp", asio::ip::make_address("::1"), 443), "[::1]:443"},
      {Addr::FromIP("tcp", asio::ip::make_address("::"), 1), "[::]:1"},
      {Addr::FromIP("tcp", asio::ip::make_address("2001:db8:85a3::8a2e:370:7334"), 8080),
       "[2001:db8:85a3::8a2e:370:7334]:8080"},
      {Addr::FromIP("tcp", asio::ip::make_address("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), 65535),
       "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535"},
      {Addr::FromIP("tcp", asio::ip::make_address("::ffff:10.0.0.1"), 53), "[::ffff:10.0.0.1]:53"},
      {Addr::FromIP("udp", asio::ip::make_address("fe80::1"), 53, "eth0"), "[fe80::1%eth0]:53"},
      // The socket's own scope id is not the zone: only the zone given is shown.
      {Addr::FromIP("tcp", asio::ip::address(scoped), 22), "[fe80::1]:22"},
      {Addr::FromIP("tcp", asio::ip::address(scoped), 22, "7"), "[fe80::1%7]:22"},
      {Addr::FromIP("tcp", asio::ip::make_address("10.1.2.3"), 80, "lan"), "10.1.2.3%lan:80"},
      {Addr::FromFqdn("tcp", "example.com", 8443), "example.com:8443"},
      {Addr::FromFqdn("tcp", "::1", 80), "[::1]:80"},
      {Addr{.network = "unix", .fqdn = "/run/zelk.sock"}, "/run/zelk.sock"},
      {Addr{.network = "pipe"}, "pipe"},
      {Addr{}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.addr.String(), c.want);
    if (c.addr.ip) EXPECT_EQ(c.addr.String(), JoinHostPort(c.addr.Host(), c.addr.port)) << c.want;
  }
}

}  // namespace
}  // namespace zelk::netio
