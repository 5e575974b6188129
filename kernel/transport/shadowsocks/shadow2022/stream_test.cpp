/*
 * Tests both ends of the stream without sockets. A ScriptConn collects what an end writes in
 * `written` and serves queued strings to its reads, so a test moves one end's output into the
 * other's input by hand. This makes it easy to replay, cut or alter a request, and to hand a
 * client a response meant for someone else. Most tests run once per entry of cases::kMethods.
 */
#include "kernel/transport/shadowsocks/shadow2022/stream.h"

#include <gtest/gtest.h>

#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/shadowsocks/shadow2022/test_methods.h"
#include "kernel/transport/shadowsocks/shadowaead/cipher.h"
#include "kernel/transport/socks5/addr.h"

namespace zelk::shadow2022 {
namespace {

using net::testconn::AsBytes;
using net::testconn::AsString;
using net::testconn::ScriptConn;

// 13 is odd, so the values repeat only after 256 bytes, and lost or misplaced data shows up in the
// comparison.
std::vector<std::byte> StreamPattern(size_t n) {
  std::vector<std::byte> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = std::byte(i * 13 + 1);
  return b;
}

// As a SOCKS address this is 1 + 1 + 11 + 2 = 15 bytes: type, name length, name and port.
std::vector<std::byte> Dest() { return *socks5::ParseAddr("example.org:443"); }

// The bytes a client sends for a first write of dest + payload.
std::string ClientWire(MethodPtr m, std::span<const std::byte> payload) {
  auto inner = std::make_shared<ScriptConn>();
  auto c = NewClientConn(inner, std::move(m));
  auto first = Dest();
  first.insert(first.end(), payload.begin(), payload.end());
  testing::RunTask([&]() -> netio::Task<void> { EXPECT_TRUE(co_await c->Write(first)); });
  return inner->written;
}

// What a server reading `wire` makes of it: the first read's bytes, or its error.
Result<std::vector<std::byte>> ServerFirstRead(MethodPtr m, std::string wire) {
  // Each call makes a new server connection, but the seen salts are kept by the method, so two
  // calls with the same `m` and wire count as a replay.
  auto inner = std::make_shared<ScriptConn>(std::deque<std::string>{std::move(wire)});
  auto s = NewServerConn(inner, std::move(m));
  return testing::RunTask([&]() -> netio::Task<Result<std::vector<std::byte>>> {
    // Larger than the biggest variable header a 16-bit length allows, so one read returns the
    // address and initial payload whole.
    std::vector<std::byte> buf(70000);
    auto n = co_await s->Read(buf);
    if (!n) co_return Fail(n.error());
    buf.resize(*n);
    co_return buf;
  });
}

class Stream2022 : public ::testing::TestWithParam<cases::MethodCase> {};

TEST_P(Stream2022, RoundTripBothWays) {
  auto m = cases::FixedMethod(GetParam());
  // Both sizes exceed 65,535, so neither direction fits in its header's first data and the chunks
  // after it are tested too.
  auto up = StreamPattern(100000), down = StreamPattern(90000);
  auto client_inner = std::make_shared<ScriptConn>();
  auto client = NewClientConn(client_inner, m);
  EXPECT_TRUE(client->NeedHandshake());
  auto first = Dest();
  first.insert(first.end(), up.begin(), up.end());
  testing::RunTask([&]() -> netio::Task<void> { CO_ASSERT_TRUE(co_await client->Write(first)); });
  EXPECT_FALSE(client->NeedHandshake());

  auto server_inner = std::make_shared<ScriptConn>(std::deque<std::string>{client_inner->written});
  auto server = NewServerConn(server_inner, m);
  testing::RunTask([&]() -> netio::Task<void> {
    // Smaller than the data that arrives with the request header, so the server has to hand that
    // out over several reads.
    std::vector<std::byte> got, buf(30000);
    while (got.size() < first.size()) {
      auto n = co_await server->Read(buf);
      CO_ASSERT_TRUE(n);
      got.insert(got.end(), buf.begin(), buf.begin() + long(*n));
    }
    EXPECT_EQ(got, first);
    CO_ASSERT_TRUE(co_await server->Write(down));
  });

  // The same client object must read the answer, because it holds the request salt that the
  // response echoes.
  client_inner->chunks.push_back(server_inner->written);
  testing::RunTask([&]() -> netio::Task<void> {
    std::vector<std::byte> back(down.size());
    CO_ASSERT_TRUE(co_await netio::ReadFull(*client, back));
    EXPECT_EQ(back, down);
  });
}

TEST_P(Stream2022, AddressOnlyRequestIsPaddedAndReadsBackTheAddress) {
  auto m = cases::FixedMethod(GetParam());
  auto a = ClientWire(m, {}), b = ClientWire(m, {});
  // The request's length without padding: salt, fixed header and tag, address, padding length,
  // tag. With a 16-byte salt that is 16 + 11 + 16 + 15 + 2 + 16 = 76; the real one must be longer
  // by 1 to kMaxPadding bytes.
  size_t bare = m->SaltSize() + 11 + 16 + Dest().size() + 2 + 16;
  EXPECT_GT(a.size(), bare);
  EXPECT_LE(a.size(), bare + kMaxPadding);
  auto got = ServerFirstRead(m, a);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, Dest());
  EXPECT_NE(a.substr(0, m->SaltSize()), b.substr(0, m->SaltSize()));
}

TEST_P(Stream2022, ServerRefusesStaleReplayedAndForeignRequests) {
  auto m = cases::FixedMethod(GetParam());
  auto wire = ClientWire(m, AsBytes("GET /"));
  ASSERT_TRUE(ServerFirstRead(m, wire));
  EXPECT_EQ(ServerFirstRead(m, wire).error().Message(), ErrReplayedSalt().Message());
  // The limit is tested from both sides: 31 seconds behind or ahead is refused, 30 behind is
  // accepted.
  auto stale = ClientWire(cases::FixedMethod(GetParam(), cases::kTestNow - 31), AsBytes("x"));
  EXPECT_EQ(ServerFirstRead(m, stale).error().Message(), ErrBadTimestamp().Message());
  auto future = ClientWire(cases::FixedMethod(GetParam(), cases::kTestNow + 31), AsBytes("x"));
  EXPECT_EQ(ServerFirstRead(m, future).error().Message(), ErrBadTimestamp().Message());
  auto in_window = ClientWire(cases::FixedMethod(GetParam(), cases::kTestNow - 30), AsBytes("x"));
  EXPECT_TRUE(ServerFirstRead(m, in_window));
  // With another key the first record does not open, so the error comes from the AEAD, before type
  // or timestamp is looked at.
  auto foreign = ClientWire(cases::FixedMethod(GetParam(), cases::kTestNow, std::byte{1}), AsBytes("x"));
  EXPECT_EQ(ServerFirstRead(m, foreign).error().Message(), shadowaead::ErrOpen().Message());
}

TEST_P(Stream2022, TruncatedOrFlippedRequestsFailCleanly) {
  auto m = cases::FixedMethod(GetParam());
  auto wire = ClientWire(m, StreamPattern(300));
  // The 300 payload bytes travel in the variable header, so the wire is a salt and two records.
  // The server needs both records before it returns data, which makes even a cut exactly between
  // them an error.
  for (size_t cut = 0; cut < wire.size(); cut += 7) {
    auto got = ServerFirstRead(m, wire.substr(0, cut));
    EXPECT_FALSE(got) << cut;
  }
  // A flip inside the salt counts as well: it leads to another subkey, and the fixed header no
  // longer opens.
  for (size_t at = 0; at < wire.size(); at += 11) {
    auto bad = wire;
    bad[at] = char(bad[at] ^ 0x40);
    EXPECT_FALSE(ServerFirstRead(m, bad)) << at;
  }
}

TEST_P(Stream2022, ClientRefusesAResponseToAnotherRequest) {
  auto m = cases::FixedMethod(GetParam());
  // A genuine response, but to a different request.
  auto other = ClientWire(m, AsBytes("a"));
  auto server_inner = std::make_shared<ScriptConn>(std::deque<std::string>{other});
  auto server = NewServerConn(server_inner, m);
  testing::RunTask([&]() -> netio::Task<void> {
    std::vector<std::byte> buf(100);
    CO_ASSERT_TRUE(co_await server->Read(buf));
    CO_ASSERT_TRUE(co_await server->Write(AsBytes("reply")));
  });
  auto client_inner = std::make_shared<ScriptConn>(std::deque<std::string>{server_inner->written});
  auto client = NewClientConn(client_inner, m);
  testing::RunTask([&]() -> netio::Task<void> {
    auto first = Dest();
    // This write gives the client a fresh salt of its own. Without it the read would fail earlier,
    // for lack of a request, and the salt comparison would not be reached.
    CO_ASSERT_TRUE(co_await client->Write(first));
    std::vector<std::byte> buf(100);
    auto n = co_await client->Read(buf);
    CO_ASSERT_FALSE(n);
    EXPECT_EQ(n.error().Message(), "shadowsocks 2022: the response answers another request");
  });
}

INSTANTIATE_TEST_SUITE_P(Methods, Stream2022, ::testing::ValuesIn(cases::kMethods),
                         [](const auto& info) { return cases::CaseName(info.param); });

TEST(Stream2022Request, FirstWriteWithoutAddressFails) {
  auto m = cases::FixedMethod(cases::kMethods[0]);
  auto c = NewClientConn(std::make_shared<ScriptConn>(), m);
  testing::RunTask([&]() -> netio::Task<void> {
    // The first byte, 9, is no SOCKS address type, so WriteRequest fails before it builds the
    // writer.
    auto w = co_await c->Write(AsBytes("\x09garbage"));
    CO_ASSERT_FALSE(w);
  });
}

TEST(Stream2022Keys, PasswordsAreBase64KeysOfTheMethodsSize) {
  // 16 bytes 0x00..0x0f, and 32 bytes of 0x01.
  const char* k16 = "AAECAwQFBgcICQoLDA0ODw==";
  const char* k32 = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
  auto m = Method::New(Family::kAesGcm, 16, {}, k16);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->Key()[15], std::byte{15});
  EXPECT_TRUE(Method::New(Family::kAesGcm, 16, {}, "AAECAwQFBgcICQoLDA0ODw"));  // padding optional
  EXPECT_FALSE(Method::New(Family::kAesGcm, 32, {}, k16));
  EXPECT_FALSE(Method::New(Family::kAesGcm, 16, {}, "not base64!"));
  EXPECT_FALSE(Method::New(Family::kAesGcm, 16, {}, ""));
  // The last key in the list is the user key and those before it are identity keys, so two keys
  // give one identity key. The ChaCha method refuses the same list.
  auto multi = Method::New(Family::kAesGcm, 32, {}, std::string(k32) + ":" + k32);
  ASSERT_TRUE(multi);
  EXPECT_EQ((*multi)->IdentityKeys().size(), 1u);
  EXPECT_FALSE(Method::New(Family::kChacha20Poly1305, 32, {}, std::string(k32) + ":" + k32));
}

}  // namespace
}  // namespace zelk::shadow2022
