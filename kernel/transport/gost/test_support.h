// Test support for the relay client: a base dialer that hands out prepared connections, or
// dials loopback TCP itself, and records what it was asked for.
#pragma once

#include <deque>
#include <string>

#include <fmt/format.h>

#include "kernel/api/adapters.h"
#include "kernel/common/netio/tcp.h"

namespace zelk::gost::gosttest {

class FakeDialer : public api::Dialer {
 public:
  std::deque<netio::ConnPtr> conns;  // empty: dial the address on loopback
  std::vector<std::string> dialed;

  netio::Task<Result<netio::ConnPtr>> DialContext(Context, std::string network, std::string address) override {
    dialed.push_back(network + " " + address);
    if (!conns.empty()) {
      auto c = conns.front();
      conns.pop_front();
      co_return c;
    }
    auto to = netio::ParseAddrPort("tcp", address);
    if (!to) co_return Fail(Error("fake dialer: not an IP address"));
    co_return co_await netio::DialTCP(*to);
  }
  netio::Task<Result<netio::PacketConnPtr>> ListenPacket(Context, std::string, std::string, api::AddrPort) override {
    co_return Fail(Error("fake dialer: no UDP"));
  }
};

inline std::string HexOf(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

}  // namespace zelk::gost::gosttest
