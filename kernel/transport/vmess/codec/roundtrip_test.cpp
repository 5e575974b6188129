// Our client against our server side: options v2ray 4.34 does not speak (authenticated
// length), the packet-address encoding, and hostile replies that must end the one connection.
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/vmess/codec/packet_addr.h"
#include "kernel/transport/vmess/codec/test_support.h"

namespace zelk::vmess::codec {
namespace {

using testing::Str;

// The `true` admits legacy headers, so one server takes both forms and the client's alter id
// decides which is used.
Server OneUserServer(int alter_ids) { return Server({NewUser(utils::UUIDMap(testing::kUserID), alter_ids)}, true); }

struct RoundTripCase {
  const char* security;
  int alter_id;
  bool padding;
  bool auth_len;
};

// Nothing reads from `b` until the client's write has finished, so the whole message has to fit in
// the pair's socket buffers. A much larger one could leave the test waiting forever.
TEST(VmessRoundTrip, StreamBothWaysEveryOption) {
  const RoundTripCase cases[] = {
      {"aes-128-gcm", 0, true, true},
      {"chacha20-poly1305", 0, true, true},
      {"chacha20-poly1305", 3, false, true},
      {"aes-128-cfb", 2, false, false},
      {"none", 0, true, false},
      {"zero", 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.security) + " alterId " + std::to_string(c.alter_id));
    zelk::testing::RunTask([&]() -> netio::Task<void> {
      auto [a, b] = co_await zelk::testing::TcpPair();
      auto client = Client::New(testing::kUserID, c.security, c.alter_id,
                                {.global_padding = c.padding, .authenticated_length = c.auth_len});
      CO_ASSERT_TRUE(client);
      // The name is never resolved: the server only decodes it from the header, which covers the
      // domain form of the address.
      auto conn = (*client)->EarlyConn(a, netio::Addr::FromFqdn("tcp", "example.org", 443));
      std::vector<std::byte> msg(70000);
      // The period of 251 is prime and does not line up with power-of-two chunk sizes: byte 16384
      // holds 69, not 0, so swapped or repeated chunks are noticed.
      for (size_t i = 0; i < msg.size(); ++i) msg[i] = std::byte(i % 251);
      CO_ASSERT_TRUE(co_await conn->Write(msg));
      auto server = OneUserServer(c.alter_id);
      auto sc = co_await server.Accept(b);
      CO_ASSERT_TRUE(sc);
      EXPECT_EQ((*sc)->Header().dst.String(), "example.org:443");
      // The server reports which header form it opened; alter id 0 must give AEAD and any other
      // value the legacy one.
      EXPECT_EQ((*sc)->AEAD(), c.alter_id == 0);
      std::vector<std::byte> got(msg.size());
      CO_ASSERT_TRUE(co_await netio::ReadFull(**sc, got));
      EXPECT_EQ(got, msg);
      CO_ASSERT_TRUE(co_await (*sc)->Write(Str("reply")));
      // The \"zero\" case ends the reply with a half-close of the TCP stream, while the others
      // mark the end inside the body with WriteEnd. The client must report both as the same end of
      // file.
      if (std::string_view(c.security) != "zero")
        CO_ASSERT_TRUE(co_await (*sc)->WriteEnd());
      else
        (void)b->CloseWrite();
      std::array<std::byte, 5> back;
      CO_ASSERT_TRUE(co_await netio::ReadFull(*conn, back));
      EXPECT_EQ(net::testconn::AsString(back), "reply");
      auto end = co_await conn->Read(back);
      CO_ASSERT_FALSE(end);
      EXPECT_EQ(end.error().Kind(), ErrorKind::kEof);
    });
  }
}

TEST(VmessRoundTrip, PacketAddrCarriesEveryPeer) {
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto [a, b] = co_await zelk::testing::TcpPair();
    auto client = Client::New(testing::kUserID, "aes-128-gcm", 0, {.authenticated_length = true});
    CO_ASSERT_TRUE(client);
    // Only the stream under the packet connection is kept. PacketAddrConn then puts the peer's
    // address into each datagram, so one request can serve many peers.
    auto pc = std::make_shared<PacketAddrConn>((*client)->EarlyPacketConn(a, PacketAddrDestination())->Stream());
    auto dns = *netio::ParseAddrPort("udp", "9.9.9.9:53");
    CO_ASSERT_TRUE(co_await pc->WriteTo(Str("query"), dns));
    auto server = OneUserServer(0);
    auto sc = co_await server.Accept(b);
    CO_ASSERT_TRUE(sc);
    EXPECT_EQ((*sc)->Header().dst.String(), "sp.packet-addr.v2fly.arpa:443");
    auto d = co_await (*sc)->ReadChunk();
    CO_ASSERT_TRUE(d);
    auto peer = DecodePacketAddr(d->Bytes());
    CO_ASSERT_TRUE(peer);
    EXPECT_EQ(peer->first.String(), "9.9.9.9:53");
    // The answer comes from a peer the client never wrote to, and by domain name, which proves
    // that the source is taken from the datagram and not from the last destination.
    auto answer = EncodePacketAddr(netio::Addr::FromFqdn("udp", "other.example", 5353), Str("answer"));
    CO_ASSERT_TRUE(co_await (*sc)->WriteChunk(*answer));
    auto in = co_await pc->WaitReadFrom();
    CO_ASSERT_TRUE(in);
    EXPECT_EQ(in->from.String(), "other.example:5353");
    EXPECT_EQ(net::testconn::AsString(in->data.Bytes()), "answer");
  });
}

// The server's writes after the response header, altered: each case must end the client's
// read with its error and leave nothing half-read behind.
TEST(VmessRoundTrip, HostileRepliesEndTheConnection) {
  struct Hostile {
    const char* name;
    // Gets the index of the server's write and its bytes, to be changed in place; leaving them
    // empty sends nothing for that write.
    std::function<void(size_t, std::vector<std::byte>&)> mutate;
    // Set where bytes are missing: without a half-close the client would wait for the rest and
    // never fail.
    bool close_after;
    std::string want;
  };
  const Hostile cases[] = {
      {"forged chunk",
       [](size_t i, std::vector<std::byte>& b) {
         // Only the last byte of the second write changes, so the first chunk still opens and the
         // error belongs to the second.
         if (i == 1) b.back() ^= std::byte{1};
       },
       false, "vmess: failed to open chunk"},
      {"truncated chunk",
       [](size_t i, std::vector<std::byte>& b) {
         if (i == 1) b.resize(b.size() / 2);
       },
       true, "unexpected EOF"},
      {"forged response header",
       [](size_t i, std::vector<std::byte>& b) {
         // Byte 20 lies after the 18 bytes of the sealed length and inside the sealed header, so
         // the length opens and the header itself fails.
         if (i == 0) b[20] ^= std::byte{1};
       },
       false, "vmess: failed to decrypt response header"},
      {"closed mid-handshake", [](size_t i, std::vector<std::byte>& b) { b.resize(i == 0 ? 10 : 0); }, true,
       "vmess: failed to read response header: unexpected EOF"},
      {"garbage reply",
       [](size_t, std::vector<std::byte>& b) {
         // Here the sealed length is overwritten too, and as it is opened first, the error names
         // the length.
         for (auto& x : b) x = std::byte{0x41};
       },
       false, "vmess: failed to decrypt response header length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zelk::testing::RunTask([&]() -> netio::Task<void> {
      auto [a, b] = co_await zelk::testing::TcpPair();
      auto client = Client::New(testing::kUserID, "aes-128-gcm", 0, {});
      auto conn = (*client)->EarlyConn(a, *netio::ParseAddrPort("tcp", "127.0.0.1:80"));
      CO_ASSERT_TRUE(co_await conn->Write(Str("hi")));
      auto server = OneUserServer(0);
      // The wrapper goes in before Accept because the ServerConn writes through the connection it
      // is given. Reads pass unchanged, so the request is still accepted.
      auto tapped = std::make_shared<testing::MutatingConn>(b, c.mutate);
      auto sc = co_await server.Accept(tapped);
      CO_ASSERT_TRUE(sc);
      // Write 0 is the response header with the first chunk, write 1 the second chunk.
      CO_ASSERT_TRUE(co_await (*sc)->Write(Str("first")));
      CO_ASSERT_TRUE(co_await (*sc)->Write(Str("second")));
      if (c.close_after) (void)b->CloseWrite();
      std::array<std::byte, 64> buf;
      std::string got;
      Result<size_t> r;
      while ((r = co_await conn->Read(buf))) got += net::testconn::AsString(std::span(buf).first(*r));
      EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << r.error().Message();
      // A damaged or cut reply must not look like a normal end of file, or a caller would take the
      // partial data as complete.
      EXPECT_NE(r.error().Kind(), ErrorKind::kEof);
    });
  }
}

TEST(VmessRoundTrip, WrongUserIsRefused) {
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    // Alter id 0 sends an AEAD header and 2 a legacy one. The server accepts both forms, so each
    // request runs through all its lookups before the refusal.
    for (int alter : {0, 2}) {
      auto [a, b] = co_await zelk::testing::TcpPair();
      auto client = Client::New("not the user", "aes-128-gcm", alter, {});
      auto conn = (*client)->EarlyConn(a, *netio::ParseAddrPort("tcp", "127.0.0.1:80"));
      CO_ASSERT_TRUE(co_await conn->Write(Str("hi")));
      // The temporary server lives until the end of the full expression, so it outlasts the
      // awaited Accept that uses its user list.
      auto sc = co_await OneUserServer(2).Accept(b);
      CO_ASSERT_FALSE(sc);
      EXPECT_EQ(sc.error().Message(), "vmess: invalid user");
    }
  });
}

// A copy loop waits for bytes before it takes a buffer: before the response header the wait
// fails as reading the header would; bytes the reader holds answer at once.
TEST(VmessRoundTrip, WaitReadableWaitsOnTheTransportUnlessBytesAreHeld) {
  using namespace std::chrono_literals;
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto [a, b] = co_await zelk::testing::TcpPair();
    auto client = Client::New(testing::kUserID, "aes-128-gcm", 0, {});
    CO_ASSERT_TRUE(client);
    auto conn = (*client)->EarlyConn(a, netio::Addr::FromFqdn("tcp", "example.org", 443));
    CO_ASSERT_TRUE(co_await conn->Write(Str("hello")));
    auto server = OneUserServer(0);
    auto sc = co_await server.Accept(b);
    CO_ASSERT_TRUE(sc);
    // The server has not written yet, so this wait can only end by the deadline. The error must
    // remain a timeout beneath the added header text.
    CO_ASSERT_TRUE(conn->SetReadDeadline(Clock::now() + 50ms));
    auto early = co_await conn->WaitReadable();
    CO_ASSERT_FALSE(early);
    EXPECT_TRUE(early.error().IsTimeout());
    EXPECT_NE(early.error().Message().find("vmess: failed to read response header"), std::string::npos);
    // The expired deadline would fail the waits and reads that follow, so it is cleared before the
    // reply is sent.
    CO_ASSERT_TRUE(conn->SetReadDeadline(netio::kNoDeadline));
    CO_ASSERT_TRUE(co_await (*sc)->Write(Str("first")));
    CO_ASSERT_TRUE(co_await (*sc)->Write(Str("second")));
    CO_ASSERT_TRUE(co_await conn->WaitReadable());
    std::array<std::byte, 5> first;
    CO_ASSERT_TRUE(co_await netio::ReadFull(*conn, first));
    EXPECT_EQ(net::testconn::AsString(first), "first");
    // The second chunk came with the first (or soon after): once held, it answers at once,
    // even past the deadline; then the wait is the transport's again.
    std::array<std::byte, 6> second;
    // Taking one byte of six makes the reader open the second chunk and hold the other five,
    // \"econd\".
    CO_ASSERT_TRUE(co_await netio::ReadFull(*conn, std::span(second).first(1)));
    // The deadline is already over, so from here on only held bytes can satisfy a wait or a read.
    CO_ASSERT_TRUE(conn->SetReadDeadline(Clock::now()));
    CO_ASSERT_TRUE(co_await conn->WaitReadable());
    CO_ASSERT_TRUE(co_await netio::ReadFull(*conn, std::span(second).subspan(1)));
    EXPECT_EQ(net::testconn::AsString(second), "second");
    auto drained = co_await conn->WaitReadable();
    CO_ASSERT_FALSE(drained);
    EXPECT_TRUE(drained.error().IsTimeout());
    // The header was read long ago, so a timeout now must not carry the text about reading it.
    EXPECT_EQ(drained.error().Message().find("vmess: failed to read response header"), std::string::npos);
  });
}

}  // namespace
}  // namespace zelk::vmess::codec
