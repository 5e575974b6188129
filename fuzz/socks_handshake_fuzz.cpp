// The SOCKS4/4a and SOCKS5 server handshakes over arbitrary client bytes. Input: byte 0 picks
// the version (bit 0: SOCKS4, else SOCKS5) and whether users are configured (bit 1: the user
// "u" with password "p", and "id" with the empty one); the rest is what the client sends.
// Checked: a handshake that succeeds served a command it may serve, returns a complete address
// (a SOCKS form for SOCKS5, host:port text for SOCKS4) and wrote exactly the replies the
// protocol prescribes for it; one that fails never wrote a success reply.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "fuzz/check.h"
#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/socks4/socks4.h"
#include "kernel/transport/socks5/handshake.h"

namespace {

using namespace zelk;

// The client's bytes, as seen by a listener reached at 127.0.0.1:1080.
class Client final : public net::testconn::ScriptConn {
 public:
  using ScriptConn::ScriptConn;
  netio::Addr LocalAddr() const override { return *netio::ParseAddrPort("tcp", "127.0.0.1:1080"); }
};

const std::string kBound = std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x04\x38", 10);

void CheckSocks5(const std::string& in, bool users, const Client& c, const socks5::ServerHandshakeResult& r) {
  if (r.err) {
    ZELK_FUZZ_CHECK(!c.written.ends_with(kBound) || c.written.size() < kBound.size(),
                    "a failed handshake wrote no success reply");
    return;
  }
  ZELK_FUZZ_CHECK(r.command == socks5::kCmdConnect || r.command == socks5::kCmdUDPAssociate,
                  "only CONNECT and UDP ASSOCIATE succeed");
  auto n = socks5::SplitAddrLen(r.target);
  ZELK_FUZZ_CHECK(n && *n == r.target.size(), "the target is one complete SOCKS form");
  ZELK_FUZZ_CHECK(c.written.ends_with(kBound), "the reply carries the local address");
  bool subNegotiated = users || (in.size() >= 3 && in[1] == 1 && in[2] == 2);
  std::string expect = subNegotiated ? std::string("\x05\x02\x01\x00", 4) : std::string("\x05\x00", 2);
  ZELK_FUZZ_CHECK(c.written == expect + kBound, "exactly the method choice, the sub-negotiation answer and the reply");
  if (users) ZELK_FUZZ_CHECK(r.user == "u", "only the configured user passes");
}

void CheckSocks4(const std::string& in, bool users, const Client& c, const socks4::ServerHandshakeResult& r) {
  if (r.err) {
    ZELK_FUZZ_CHECK(c.written.size() != 8 || c.written[1] != 90, "a failed handshake was not granted");
    return;
  }
  ZELK_FUZZ_CHECK(r.command == socks4::kCmdConnect, "only CONNECT succeeds");
  ZELK_FUZZ_CHECK(c.written.size() == 8 && c.written[0] == 0 && c.written[1] == 90, "one granted reply");
  // A host may hold any byte but 0 (even ':' or ']'), so only the port is sure to read back.
  unsigned port = (static_cast<unsigned char>(in[2]) << 8) | static_cast<unsigned char>(in[3]);
  ZELK_FUZZ_CHECK(r.addr.ends_with(":" + std::to_string(port)), "the target ends with the request's port");
  if (users) ZELK_FUZZ_CHECK(r.user == "id", "only the configured user id passes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool v4 = data[0] & 1;
  const bool users = data[0] & 2;
  std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
  auto client = std::make_shared<Client>(std::deque<std::string>{in});
  auth::AuthenticatorPtr authenticator = users ? auth::NewAuthenticator({{"u", "p"}, {"id", ""}}) : nullptr;
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    if (v4) {
      auto r = co_await socks4::ServerHandshake(client, authenticator);
      CheckSocks4(in, users, *client, r);
    } else {
      auto r = co_await socks5::ServerHandshake(client, authenticator);
      CheckSocks5(in, users, *client, r);
    }
  });
  return 0;
}
