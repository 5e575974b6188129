// ShadowTLS's readers of what a peer sends: the first byte picks the reader, the rest is the
// peer's bytes. 0: a ClientHello frame (server name, session-ID tag, ServerHello test); 1: the
// version 1 handshake copier; 2: the version 3 client's stream wrapper under a TLS client;
// 3: the version 3 data reader (with the handshake chain to skip); 4: the version 2 data
// reader; 5: a whole server handshake of the version the second byte picks, against a
// handshake server that sends nothing. Checked: names lie inside the hello, copiers forward a
// prefix of their input, readers never hand up more than came in, and a tag made by the
// client's generator verifies.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "fuzz/check.h"
#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/shadowtls/record.h"
#include "kernel/transport/shadowtls/server.h"
#include "kernel/transport/shadowtls/v1_copy.h"
#include "kernel/transport/shadowtls/v2_conn.h"
#include "kernel/transport/shadowtls/v3_auth.h"
#include "kernel/transport/shadowtls/v3_conn.h"

namespace stls = zelk::shadowtls;
using zelk::net::testconn::ScriptConn;

namespace {

const std::vector<stls::User> kUsers = {{"alice", "secret"}, {"bob", "hunter2"}};

std::shared_ptr<ScriptConn> ChunkedPeer(const std::string& bytes) {
  // Cut into uneven chunks so that readers see records split across reads.
  std::deque<std::string> chunks;
  for (size_t at = 0, n = 1; at < bytes.size(); at += n, n = n * 3 % 97 + 1) chunks.push_back(bytes.substr(at, n));
  return std::make_shared<ScriptConn>(chunks);
}

void Hello(std::span<const uint8_t> frame) {
  if (auto name = stls::extractServerName(frame)) {
    ZELK_FUZZ_CHECK(!name->empty() && name->size() < frame.size(), "a server name outside the hello");
  }
  (void)stls::isServerHelloSupportTLS13(frame);
  (void)stls::verifyClientHello(frame, kUsers);
  if (frame.size() < 76 || frame[0] != stls::kHandshake || frame[5] != stls::kClientHello || frame[43] != 32) return;
  stls::Bytes sealed(frame.begin(), frame.end());
  auto message = std::span(sealed).subspan(stls::kHeaderLen);
  ZELK_FUZZ_CHECK(stls::generateSessionID("hunter2")(message, message.subspan(39, 32)).has_value(), "sealing fails");
  auto user = stls::verifyClientHello(sealed, kUsers);
  ZELK_FUZZ_CHECK(user && (*user)->Name == "bob", "a sealed hello does not verify");
}

// Reads until the reader fails; the count of bytes handed up.
size_t DrainAll(zelk::netio::Conn& reader) {
  return zelk::testing::RunTask([&]() -> zelk::netio::Task<size_t> {
    size_t total = 0;
    std::vector<std::byte> buf(333);
    for (;;) {
      auto n = co_await reader.Read(buf);
      if (!n) co_return total;
      total += *n;
    }
  });
}

zelk::netio::Task<zelk::Result<zelk::netio::ConnPtr>> SilentHandshakeServer(zelk::Context, std::string, std::string) {
  co_return zelk::netio::ConnPtr(std::make_shared<ScriptConn>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto bytes = std::span(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
      Hello(bytes);
      break;
    case 1: {
      auto src = ChunkedPeer(rest);
      auto dst = std::make_shared<ScriptConn>();
      (void)zelk::testing::RunTask([&]() { return stls::copyUntilHandshakeFinished(dst, src); });
      ZELK_FUZZ_CHECK(rest.compare(0, dst->written.size(), dst->written) == 0, "the copier forwarded other bytes");
      break;
    }
    case 2: {
      stls::streamWrapper wrapper(ChunkedPeer(rest), "hunter2");
      // The wrapper may shorten marked records by their tag, never lengthen anything.
      ZELK_FUZZ_CHECK(DrainAll(wrapper) <= rest.size(), "the wrapper made up bytes");
      break;
    }
    case 3: {
      auto chain = [] {
        auto h = std::make_shared<stls::Hmac>("hunter2");
        stls::hmacReset(*h, std::vector<uint8_t>(32, 1), stls::kServerLabel);
        return h;
      };
      stls::verifiedConn conn(ChunkedPeer(rest), chain(), chain(), chain());
      ZELK_FUZZ_CHECK(DrainAll(conn) <= rest.size(), "the data reader made up bytes");
      break;
    }
    case 4: {
      stls::shadowConn conn(ChunkedPeer(rest));
      ZELK_FUZZ_CHECK(DrainAll(conn) <= rest.size(), "the v2 reader made up bytes");
      break;
    }
    default: {
      if (rest.empty()) break;
      int version = 1 + static_cast<uint8_t>(rest[0]) % 3;
      auto config = stls::NewServerConfig(version, "hunter2", kUsers, {"127.0.0.1:443", SilentHandshakeServer}, {}, false,
                                        stls::kWildcardSNIOff);
      ZELK_FUZZ_CHECK(config.has_value(), "a valid server configuration is refused");
      auto client = ChunkedPeer(rest.substr(1));
      auto served = zelk::testing::RunTask([&]() { return stls::Server(zelk::Context::Background(), client, *config); });
      // A handshake server that says nothing never lets a client through.
      ZELK_FUZZ_CHECK(!served, "a client got through without a handshake server");
      break;
    }
  }
  return 0;
}
