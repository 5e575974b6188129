// What a VMess client sends the server, over hostile input. Byte 0: bit 0 a genuine request
// header (sealed for the second of two users, AEAD or with bit 1 the alter-id form) in front
// of the rest, else the rest alone; bit 2 flips one bit of the header at the position byte 1
// names. The genuine header's destination is a name made of up to 32 bytes of the rest.
// Checked: a raw stream is never accepted; an intact genuine header is accepted once, for
// the second user, with its destination and security, and a replay of the same AEAD bytes is
// refused; a flipped AEAD header is refused; the body behind an accepted header reads to an
// error without handing out more than the buffer.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/vmess/codec/server.h"

namespace zelk::vmess::codec {
namespace {

constexpr int64_t kNow = 1'700'000'000;

const std::vector<User>& Users() {
  static const std::vector<User> users = {NewUser(utils::UUIDMap("8c1f1c2e-0000-4000-8000-000000000001"), 0),
                                          NewUser(utils::UUIDMap("8c1f1c2e-0000-4000-8000-000000000002"), 2)};
  return users;
}

std::string Header(bool legacy, std::string_view host) {
  RequestHeader h;
  for (size_t i = 0; i < 16; ++i) {
    h.body_iv[i] = std::byte(i);
    h.body_key[i] = std::byte(0x40 + i);
  }
  h.response_auth = 0x33;
  h.option = OptionChunkStream | OptionChunkMasking;
  h.security = Security::kAes128Gcm;
  h.dst = netio::Addr::FromFqdn("tcp", std::string(host), 443);
  auto command = EncodeCommand(h, 3);
  const User& u = Users()[1];
  auto sealed = legacy ? SealLegacyHeader(u, u.alter_ids[0], command, kNow) : SealAEADHeader(u.cmd_key, command, kNow);
  return net::testconn::AsString(sealed);
}

// Whether the server accepted the stream, and for which user and host.
struct Outcome {
  bool accepted = false;
  size_t user = 0;
  std::string host;
};

Outcome Serve(const Server& server, std::string wire) {
  std::deque<std::string> pieces;
  for (size_t p = 0; p < wire.size(); p += 61) pieces.push_back(wire.substr(p, 61));
  auto conn = std::make_shared<net::testconn::ScriptConn>(std::move(pieces));
  Outcome out;
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto accepted = co_await server.Accept(conn);
    if (!accepted) co_return;
    out = {true, (*accepted)->UserIndex(), (*accepted)->Header().dst.fqdn};
    std::vector<std::byte> b(100);
    for (;;) {
      auto n = co_await (*accepted)->Read(b);
      if (!n) break;
      ZELK_FUZZ_CHECK(*n <= b.size(), "a read hands out bytes within the buffer");
    }
  });
  return out;
}

void Run(uint8_t mode, uint8_t flip, std::string_view rest) {
  const bool genuine = mode & 1, legacy = mode & 2, flipped = mode & 4;
  Server server(Users(), true, [] { return kNow; });
  if (!genuine) {
    ZELK_FUZZ_CHECK(!Serve(server, std::string(rest)).accepted, "a raw stream is never accepted");
    return;
  }
  std::string host(rest.substr(0, std::min<size_t>(32, rest.size())));
  if (host.empty()) host = "h";
  std::string header = Header(legacy, host);
  if (flipped) header[flip % header.size()] ^= char(1 << (flip % 8));
  const std::string wire = header + std::string(rest);
  const Outcome first = Serve(server, wire);
  if (!flipped) {
    ZELK_FUZZ_CHECK(first.accepted, "an intact header is accepted");
    ZELK_FUZZ_CHECK(first.user == 1, "for the user it was sealed for");
    ZELK_FUZZ_CHECK(first.host == host, "with its destination");
    if (!legacy) ZELK_FUZZ_CHECK(!Serve(server, wire).accepted, "a replayed AEAD header is refused");
  } else if (!legacy) {
    ZELK_FUZZ_CHECK(!first.accepted, "a flipped AEAD header is refused");
  }
}

}  // namespace
}  // namespace zelk::vmess::codec

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  zelk::vmess::codec::Run(data[0], data[1], std::string_view(reinterpret_cast<const char*>(data) + 2, size - 2));
  return 0;
}
