/*
 * Lets a test ask a DNS question through a SOCKS5 proxy's UDP relay, and builds and starts core
 * configurations with a single outbound. The DNS path opens a TCP control connection, obtains the
 * relay address over it, then sends the wrapped query from a separate UDP socket until an answer
 * or the deadline comes. The configuration helpers write the config, set the core up and only then
 * start its listener, and each step depends on the one before.
 */
#include "tests/outbound/socks_udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/common/posix/unique_fd.h"
#include "kernel/common/testing/loopback_port.h"
#include "kernel/dns/message/message.h"
#include "tests/core/core_session.h"

namespace zelk::testing {
namespace {

using Fd = posix::UniqueFd;

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A partial send counts as failure, which suits the few bytes of a handshake. MSG_NOSIGNAL turns a
// closed peer into an error return instead of a SIGPIPE that would kill the test.
bool SendAll(int fd, const void* p, size_t n) { return ::send(fd, p, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n); }

// Reads exactly n bytes within the time left.
bool RecvExactly(int fd, uint8_t* p, size_t n, int timeoutMs) {
  size_t got = 0;
  while (got < n) {
    pollfd pf{fd, POLLIN, 0};
    // Each wait gets the full timeoutMs, so it limits the gap between chunks, not the whole read.
    if (::poll(&pf, 1, timeoutMs) <= 0) return false;
    ssize_t r = ::recv(fd, p + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// The UDP relay address from a SOCKS5 UDP ASSOCIATE on the control connection.
std::optional<sockaddr_in> Associate(int ctl, int timeoutMs) {
  // Version 5, one method offered, method 0 (no authentication). Any other method in the reply
  // ends the attempt.
  const uint8_t hello[] = {5, 1, 0};
  uint8_t reply[2];
  if (!SendAll(ctl, hello, sizeof hello) || !RecvExactly(ctl, reply, 2, timeoutMs) || reply[1] != 0) {
    return std::nullopt;
  }
  const uint8_t req[] = {5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
  // The fourth byte gives the address type and so the length of what follows, hence the separate
  // read.
  uint8_t head[4];
  if (!SendAll(ctl, req, sizeof req) || !RecvExactly(ctl, head, 4, timeoutMs) || head[1] != 0) {
    return std::nullopt;
  }
  sockaddr_in relay{};
  relay.sin_family = AF_INET;
  if (head[3] == 1) {
    uint8_t b[6];
    if (!RecvExactly(ctl, b, 6, timeoutMs)) return std::nullopt;
    // Address and port arrive in network byte order, as sockaddr_in keeps them, so they are copied
    // unconverted.
    std::memcpy(&relay.sin_addr, b, 4);
    std::memcpy(&relay.sin_port, b + 4, 2);
  } else if (head[3] == 4) {
    uint8_t b[18];
    if (!RecvExactly(ctl, b, 18, timeoutMs)) return std::nullopt;
    std::memcpy(&relay.sin_port, b + 16, 2);  // an IPv6 bind address: reach it on loopback
  } else {
    return std::nullopt;
  }
  // A relay bound to every address is reached on loopback.
  if (relay.sin_addr.s_addr == htonl(INADDR_ANY)) relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return relay;
}

}  // namespace

std::optional<std::string> DnsThroughSocks(int socksPort, int dnsPort, const std::string& name, int timeoutMs,
                                           std::array<uint8_t, 4> dnsHost) {
  // Must stay open until the function returns, because a SOCKS5 UDP association ends with its TCP
  // connection.
  Fd ctl(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in proxy = Loopback(socksPort);
  if (::connect(ctl.Get(), reinterpret_cast<sockaddr*>(&proxy), sizeof proxy) != 0) return std::nullopt;
  auto relay = Associate(ctl.Get(), timeoutMs);
  if (!relay) return std::nullopt;

  dns::message::Msg query;
  // Every resend carries the same id, so a late reply to an earlier copy is accepted too.
  query.header.id = 0x5a17;
  query.header.recursion_desired = true;
  query.question.push_back({name, dns::message::type::A, dns::message::kClassINET});
  auto wire = dns::message::Pack(query);
  if (!wire) return std::nullopt;

  // SOCKS5 UDP header: RSV RSV FRAG, the IPv4 address, the DNS port.
  std::vector<uint8_t> datagram = {0,
                                   0,
                                   0,
                                   1,
                                   dnsHost[0],
                                   dnsHost[1],
                                   dnsHost[2],
                                   dnsHost[3],
                                   static_cast<uint8_t>(dnsPort >> 8),
                                   static_cast<uint8_t>(dnsPort & 0xff)};
  for (std::byte b : *wire) datagram.push_back(static_cast<uint8_t>(b));

  Fd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in local = Loopback(0);
  if (::bind(udp.Get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return std::nullopt;
  // The clock starts after the handshake, whose reads have their own timeouts, so a call can last
  // longer than timeoutMs.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // UDP may be lost while the association settles: ask again every 500 ms.
  while (std::chrono::steady_clock::now() < until) {
    ::sendto(udp.Get(), datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&*relay), sizeof *relay);
    const auto retry = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < std::min(retry, until)) {
      pollfd pf{udp.Get(), POLLIN, 0};
      // Short waits let both deadlines be checked again about every 50 ms.
      if (::poll(&pf, 1, 50) <= 0) continue;
      std::array<uint8_t, 2048> in;
      ssize_t n = ::recv(udp.Get(), in.data(), in.size(), 0);
      if (n < 10 || in[2] != 0) continue;
      // Header length by address type: 4 fixed bytes, the address and a 2-byte port. IPv4 gives
      // 4+4+2 = 10, IPv6 4+16+2 = 22, and a name adds its length byte, so 9 characters give 7+9 =
      // 16. Zero marks an unknown type.
      size_t off = in[3] == 1 ? 10 : in[3] == 4 ? 22 : in[3] == 3 ? 7 + in[4] : 0;
      if (off == 0 || static_cast<size_t>(n) <= off) continue;
      auto reply = dns::message::Parse(std::as_bytes(std::span(in.data() + off, static_cast<size_t>(n) - off)));
      if (!reply || reply->header.id != query.header.id) continue;
      // Records of other types, such as a CNAME ahead of the address, are passed over; the first A
      // record wins.
      for (const auto& rr : reply->answer) {
        if (const auto* a = std::get_if<dns::message::AData>(&rr.data)) {
          char text[INET_ADDRSTRLEN];
          ::inet_ntop(AF_INET, a->addr.data(), text, sizeof text);
          return std::string(text);
        }
      }
      // A matching reply without an A record is final, so it is not asked again.
      return std::nullopt;
    }
  }
  return std::nullopt;
}

namespace {

// The entry's name: the text after "name:" up to the next "," or "}".
std::string EntryName(const std::string& entry) {
  // The first "name:" in the text counts, even inside a key such as "username:", so the entry
  // should begin with its name. In "{name: sn, type: snell}" it is found at 1, the value starts at
  // 7 and the comma is at 9, giving "sn".
  auto at = entry.find("name:");
  if (at == std::string::npos) return "";
  at = entry.find_first_not_of(' ', at + 5);
  if (at == std::string::npos) return "";
  return entry.substr(at, entry.find_first_of(",}", at) - at);
}

}  // namespace

// Escapes quotes and backslashes and writes a newline as \n, so that multi-line text stays one
// double-quoted YAML scalar.
std::string YamlQuoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
  }
  return out + "\"";
}

std::string OneProxyConfig(int mixedPort, const std::string& proxyEntry) {
  // The rule refers to the proxy by name, so the name taken from the entry must equal the one the
  // core parses.
  return MixedPortConfig(mixedPort,
                         "proxies:\n  - " + proxyEntry + "\nrules:\n  - MATCH," + EntryName(proxyEntry) + "\n");
}

::testing::AssertionResult StartedWithConfig(CoreSession& s, const std::string& config) {
  s.WriteConfig(config);
  if (auto e = s.InitAndSetup(); !e.empty()) return ::testing::AssertionFailure() << e;
  if (s.Result("startListener") != true) return ::testing::AssertionFailure() << "startListener failed";
  return ::testing::AssertionSuccess();
}

int StartWithOneProxy(CoreSession& s, const std::string& proxyEntry) {
  const int mixed = FreeLoopbackPort();
  s.WriteConfig(OneProxyConfig(mixed, proxyEntry));
  const std::string setup = s.InitAndSetup();
  EXPECT_EQ(setup, "") << proxyEntry;
  // The listener is not started after a failed setup. Failures are recorded without stopping the
  // test, so a caller must check for the returned 0.
  const bool started = setup.empty() && s.Result("startListener") == true;
  EXPECT_TRUE(started) << proxyEntry;
  return started ? mixed : 0;
}

}  // namespace zelk::testing
