// The SOCKS5 client-side readers over arbitrary server bytes: the client handshake (byte 0,
// bit 0: credentials "u"/"p" are configured) and the UDP header decoder over the same bytes.
// Checked: a handshake that succeeds met a version-5 method reply it may accept (no
// authentication, or username/password with credentials and a 0 status), a reply that granted
// the request, and returns exactly the address form at the end of the reply; a decoded datagram encodes back to the
// same bytes.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "fuzz/check.h"
#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/socks5/addr.h"
#include "kernel/transport/socks5/handshake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zelk;
  if (size < 1) return 0;
  bool creds = data[0] & 1;
  std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto bytes = std::as_bytes(std::span(in.data(), in.size()));

  auto conn = std::make_shared<net::testconn::ScriptConn>(std::deque<std::string>{in});
  auto target = *socks5::ParseAddr("10.0.0.1:80");
  std::optional<socks5::User> user;
  if (creds) user = socks5::User{"u", "p"};
  auto r = zelk::testing::RunTask([&]() { return socks5::ClientHandshake(conn, target, socks5::kCmdConnect, user); });
  if (r) {
    ZELK_FUZZ_CHECK(in.size() >= 2 && in[0] == 5, "the server spoke version 5");
    size_t at = 2;
    if (in[1] == 2) {
      ZELK_FUZZ_CHECK(creds && in.size() >= 4 && in[3] == 0, "username/password was accepted");
      at = 4;
    } else {
      ZELK_FUZZ_CHECK(in[1] == 0, "no authentication was chosen");
    }
    ZELK_FUZZ_CHECK(in.size() > at + 1 && in[at + 1] == 0, "the server granted the request");
    at += 3;
    auto len = socks5::SplitAddrLen(bytes.subspan(std::min(at, bytes.size())));
    ZELK_FUZZ_CHECK(len && r->size() == *len && std::equal(r->begin(), r->end(), bytes.begin() + long(at)),
                    "the bound address is the reply's form");
  }

  auto pkt = socks5::DecodeUDPPacket(bytes);
  if (pkt) {
    auto again = socks5::EncodeUDPPacket(pkt->addr, pkt->payload);
    ZELK_FUZZ_CHECK(again && again->size() == bytes.size() && std::equal(again->begin(), again->end(), bytes.begin()),
                    "a decoded datagram encodes back to its bytes");
  }
  return 0;
}
