// Client and server halves over a loopback TCP pair: request and response headers, stream
// data, datagrams, and hostile request headers that end the one connection.
#include <gtest/gtest.h>

#include <string>

#include "kernel/common/testing/run_task.h"
#include "kernel/common/testing/tcp_pair.h"
#include "kernel/transport/vless/client.h"
#include "kernel/transport/vless/server.h"

namespace zelk::vless {
namespace {

utils::UUID TestID() { return *utils::UUID::FromString("b831381d-6324-4d53-ad4f-8cda48b30811"); }
// Accepts the test's user and refuses any other, so ReadRequest can be tried with both.
UserCheck OnlyTestID() {
  return [](const utils::UUID& id) { return id == TestID(); };
}

DstAddr Target(bool udp = false) { return *DstAddrFromSocks(*socks5::ParseAddr("example.com:443"), udp); }

// A view, not a copy: the string must outlive its use. Data with zero bytes is passed as a
// std::string of explicit length, because a literal would end at the first zero.
std::span<const std::byte> B(std::string_view s) { return std::as_bytes(std::span(s)); }

// Reads exactly n bytes and leaves the rest on the connection. A failure comes back as text, so
// the comparison in the test prints the reason.
netio::Task<std::string> ReadString(netio::Conn& c, size_t n) {
  std::string s(n, '\0');
  auto r = co_await netio::ReadFull(c, std::as_writable_bytes(std::span(s)));
  if (!r) co_return "error: " + r.error().Message();
  co_return s;
}

TEST(VlessConn, StreamRoundTrip) {
  testing::RunTask([]() -> netio::Task<void> {
    auto [a, b] = co_await testing::TcpPair();
    Client client(TestID(), std::nullopt);
    auto c = client.StreamConn(a, Target());
    CO_ASSERT_TRUE(c);
    CO_ASSERT_TRUE((*c)->NeedHandshake());
    // An empty first write still sends the whole header.
    auto w = co_await (*c)->Write({});
    CO_ASSERT_TRUE(w);
    EXPECT_EQ(*w, 0u);
    EXPECT_FALSE((*c)->NeedHandshake());
    // The directions change over separately: the request is out, so writes pass straight through,
    // while the response header has yet to be read.
    EXPECT_TRUE((*c)->WriterReplaceable());
    EXPECT_FALSE((*c)->ReaderReplaceable());
    auto req = co_await ReadRequest(b, OnlyTestID());
    CO_ASSERT_TRUE(req);
    EXPECT_EQ(req->User, TestID());
    EXPECT_EQ(req->Command, CommandTCP);
    EXPECT_EQ(req->Dst, Target());
    EXPECT_FALSE(req->RequestAddons);
    auto s = NewServerConn(b, *req);
    CO_ASSERT_TRUE(s);
    // The second write carries no header, so the server finds the four bytes directly behind the
    // request.
    CO_ASSERT_TRUE(co_await (*c)->Write(B("ping")));
    EXPECT_EQ(co_await ReadString(**s, 4), "ping");
    CO_ASSERT_TRUE(co_await (*s)->Write(B("pong")));
    // The first read on the client takes off the server's response header before it returns data,
    // and that makes the reader replaceable.
    EXPECT_EQ(co_await ReadString(**c, 4), "pong");
    EXPECT_TRUE((*c)->ReaderReplaceable());
    EXPECT_EQ((*c)->Upstream(), a);
  });
}

TEST(VlessConn, ResponseAddonsAreSkipped) {
  testing::RunTask([]() -> netio::Task<void> {
    auto [a, b] = co_await testing::TcpPair();
    // The client is a temporary: StreamConn copies the id and the addons into the connection,
    // which does not refer back to it.
    auto c = *Client(TestID(), std::nullopt).StreamConn(a, Target());
    // Version 0, length 3, "xyz" as the addons to skip, then "data": 9 bytes. The length is given
    // because the text starts with a zero byte.
    std::string resp("\x00\x03xyzdata", 9);
    CO_ASSERT_TRUE(co_await b->Write(B(resp)));
    EXPECT_EQ(co_await ReadString(*c, 4), "data");
  });
}

TEST(VlessConn, WrongResponseVersionFailsTheRead) {
  testing::RunTask([]() -> netio::Task<void> {
    auto [a, b] = co_await testing::TcpPair();
    auto c = *Client(TestID(), std::nullopt).StreamConn(a, Target());
    CO_ASSERT_TRUE(co_await b->Write(B(std::string("\x01\x00", 2))));
    std::array<std::byte, 8> buf;
    auto r = co_await c->Read(buf);
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "unexpected response version");
    // The version is checked before the flag is set, so the failed read leaves the reader tied to
    // this layer.
    EXPECT_FALSE(c->ReaderReplaceable());
  });
}

TEST(VlessConn, FirstBufferWriteCarriesTheRequest) {
  testing::RunTask([]() -> netio::Task<void> {
    auto [a, b] = co_await testing::TcpPair();
    // Addons that are present but empty encode to no bytes at all, so the header has the same
    // length as one without them.
    auto c = *Client(TestID(), Addons{.Flow = "", .Seed = {}}).StreamConn(a, Target());
    auto buf = buf::Buffer::New(64);
    buf.Write(B("hello"));
    CO_ASSERT_TRUE(co_await c->WriteBuffer(std::move(buf)));
    auto req = co_await ReadRequest(b, OnlyTestID());
    CO_ASSERT_TRUE(req);
    // Read from the raw connection: ReadRequest stopped at the end of the header, and the payload
    // lies right behind it.
    EXPECT_EQ(co_await ReadString(*b, 5), "hello");
  });
}

TEST(VlessPacketConn, DatagramsBothWays) {
  testing::RunTask([]() -> netio::Task<void> {
    auto [a, b] = co_await testing::TcpPair();
    Client client(TestID(), std::nullopt);
    auto raddr = *netio::ParseAddrPort("udp", "1.2.3.4:53");
    // The request must name UDP here; the datagrams then run as length and payload on that one
    // stream.
    auto pc = client.PacketConn(*client.StreamConn(a, Target(true)), raddr);
    // Any address: the destination was fixed by the request.
    CO_ASSERT_TRUE(co_await pc->WriteTo(B("query"), *netio::ParseAddrPort("udp", "9.9.9.9:9")));
    auto req = co_await ReadRequest(b, OnlyTestID());
    CO_ASSERT_TRUE(req);
    EXPECT_EQ(req->Command, CommandUDP);
    // The framing is the same both ways, so the client's class also plays the server. Its peer
    // address stays empty, as nothing here looks at it.
    auto server = std::make_shared<PacketConn>(*NewServerConn(b, *req), netio::Addr{});
    auto d = co_await server->WaitReadFrom();
    CO_ASSERT_TRUE(d);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d->data.Bytes().data()), d->data.Len()), "query");
    CO_ASSERT_TRUE(co_await server->WriteTo(B("a-long-answer"), {}));
    CO_ASSERT_TRUE(co_await server->WriteTo(B("ok"), {}));
    // Too short a buffer: "short buffer", and the next datagram still reads whole.
    std::array<std::byte, 4> small;
    // 13 bytes do not fit into 4. The rest of that datagram must be skipped, or the next read
    // would take payload bytes for a length.
    auto r = co_await pc->ReadFrom(small);
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Kind(), ErrorKind::kShortBuffer);
    auto ok = co_await pc->ReadFrom(small);
    CO_ASSERT_TRUE(ok);
    EXPECT_EQ(ok->n, 2u);
    EXPECT_EQ(ok->from, raddr);
    // One byte over the limit; the check comes before the write, so the stream stays in step.
    std::vector<std::byte> huge(kMaxDatagram + 1);
    EXPECT_FALSE(co_await pc->WriteTo(huge, raddr));
  });
}

// Hostile request headers: each ends with its error and never reads past the header.
struct BadRequest {
  const char* name;
  std::string bytes;
  // The beginning of the message, as the text behind it may come from a parser further down.
  const char* error;
};

std::string IdBytes(const utils::UUID& id) { return std::string(reinterpret_cast<const char*>(id.Bytes().data()), 16); }

class VlessHostileRequest : public ::testing::TestWithParam<BadRequest> {};

TEST_P(VlessHostileRequest, EndsTheConnectionWithItsError) {
  const auto& c = GetParam();
  testing::RunTask([&]() -> netio::Task<void> {
    auto [a, b] = co_await testing::TcpPair();
    CO_ASSERT_TRUE(co_await a->Write(B(c.bytes)));
    (void)a->CloseWrite();
    auto req = co_await ReadRequest(b, OnlyTestID());
    CO_ASSERT_FALSE(req);
    EXPECT_TRUE(req.error().Message().starts_with(c.error)) << req.error().Message();
  });
}

const std::string kGood = IdBytes(TestID());
// A well-formed id that the user check does not know.
const std::string kForged = IdBytes(*utils::UUID::FromString("00000000-0000-0000-0000-000000000001"));

// A stream that ends before its first byte gives a plain "EOF"; later cuts give "unexpected EOF".
// AddonsCutShort announces 9 bytes of addons and sends 6. AddonsMalformed sends its 2 in full, but
// the field inside claims 16. UnknownAddressType has no addons, command 1, port 443 (01 BB) and
// type 4. DomainCutShort announces 32 characters and sends 3; its literal is split because "abc"
// would otherwise be read as part of the hex escape.
INSTANTIATE_TEST_SUITE_P(
    Vless, VlessHostileRequest,
    ::testing::Values(BadRequest{"Empty", "", "EOF"},
                      BadRequest{"TruncatedId", std::string("\x00", 1) + kGood.substr(0, 7), "unexpected EOF"},
                      BadRequest{"WrongVersion", std::string("\x01", 1) + kGood + std::string("\x00\x01", 2),
                                 "invalid request version: 1"},
                      BadRequest{"ForgedUser", std::string("\x00", 1) + kForged + std::string("\x00\x01", 2),
                                 "invalid request user: 00000000-0000-0000-0000-000000000001"},
                      BadRequest{"AddonsCutShort", std::string("\x00", 1) + kGood + std::string("\x09\x0A\x10xtls", 7),
                                 "unexpected EOF"},
                      BadRequest{"AddonsMalformed", std::string("\x00", 1) + kGood + std::string("\x02\x0A\x10\x01", 4),
                                 "invalid request addons: "},
                      BadRequest{"UnknownCommand", std::string("\x00", 1) + kGood + std::string("\x00\x07", 2),
                                 "invalid request command: 7"},
                      BadRequest{"UnknownAddressType",
                                 std::string("\x00", 1) + kGood + std::string("\x00\x01\x01\xBB\x04", 5),
                                 "invalid request address type: 4"},
                      BadRequest{"DomainCutShort",
                                 std::string("\x00", 1) + kGood +
                                     std::string("\x00\x01\x01\xBB\x02\x20"
                                                 "abc",
                                                 9),
                                 "unexpected EOF"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VlessServer, OtherFlowsAreRefused) {
  Request req{.User = TestID(), .RequestAddons = Addons{.Flow = "xtls-rprx-origin", .Seed = {}}};
  // The null connection shows that the flow is refused before the connection is used.
  auto c = NewServerConn(nullptr, req);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "unsupported flow: xtls-rprx-origin");
}

}  // namespace
}  // namespace zelk::vless
