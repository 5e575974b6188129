/*
 * Runs both ends of the disguise over WritesConn, which records each write and plays back prepared
 * chunks as reads. The tests take the client's real hello from the recorded writes, read the
 * random client id out of it, and build or check the matching MACs with a separate HMAC
 * calculation. They cover byte offsets, the choice of host name, the order of held data, record
 * sizes and the errors for bad input.
 */
#include <gtest/gtest.h>

#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/ssr/obfs/tls12_ticket.h"
#include "kernel/transport/ssr/obfs/tls12_ticket_server.h"
#include "kernel/transport/ssr/tools/tools.h"

namespace zelk::ssr::obfs {
namespace {

using net::testconn::AsBytes;
using net::testconn::AsString;
using net::testconn::WritesConn;

const std::string kKey = "0123456789abcdef";

Base TicketBase(std::string host, std::string param = "") {
  return Base{.host = std::move(host),
              .port = 443,
              .key = tools::Bytes(AsBytes(kKey).begin(), AsBytes(kKey).end()),
              .iv_size = 16,
              .param = std::move(param)};
}

// The casts to uint8_t keep bytes of 0x80 and above from turning negative where char is signed.
size_t Be16(const std::string& s, size_t at) { return size_t(uint8_t(s[at])) << 8 | uint8_t(s[at + 1]); }

// Computes the MAC without TicketMac, so a mistake in how that function joins key and client id
// would show up as a mismatch.
std::string Mac(const std::string& client_id, std::string_view data) {
  auto mac = tools::HmacSHA1(AsBytes(kKey + client_id), AsBytes(data));
  return AsString(std::span(mac).first(10));
}

// What a server answers to a hello: 11 bytes of record and handshake header, 22 random bytes
// and their MAC, filler, and the MAC of all of it.
std::string ServerReply(const std::string& hello, size_t size = 76, bool good = true) {
  std::string client_id = hello.substr(44, 32);
  std::string reply("\x16\x03\x03\x00\x5b\x02\x00\x00\x57\x03\x03", 11);
  reply += std::string(22, 'r');
  reply += Mac(client_id, reply.substr(11, 22));
  // size must be at least 53: 43 bytes are already present and 10 are kept for the last MAC. The
  // default of 76 gives 23 filler bytes.
  reply += std::string(size - 10 - reply.size(), 'f');
  // With good false only this last MAC is wrong. The first one still holds, so a refusal shows
  // that the client checks the end of the reply as well.
  reply += Mac(good ? client_id : std::string(32, 'x'), reply);
  return reply;
}

std::shared_ptr<TLS12Ticket> Ticket(std::string host, std::string param = "") {
  return std::make_shared<TLS12Ticket>(TicketBase(std::move(host), std::move(param)));
}

std::string Record(const std::string& payload) {
  return std::string("\x17\x03\x03", 3) + char(payload.size() >> 8) + char(payload.size() & 255) + payload;
}

TEST(SSRTLS12Ticket, ClientHelloLayout) {
  auto inner = std::make_shared<WritesConn>();
  auto c = Ticket("192.0.2.1")->StreamConn(inner);
  testing::RunTask([&]() -> netio::Task<void> { CO_ASSERT_TRUE(co_await c->Write(AsBytes("early"))); });
  // The one write is the hello alone; "early" is held until a reply arrives.
  ASSERT_EQ(inner->writes.size(), 1u);
  auto& hello = inner->writes[0];
  // Extensions start at 110. Before the ticket's length come 5 bytes of the first extension, 9 of
  // server_name with an empty host, 4 of the next extension and 2 of the ticket's type, which
  // gives offset 130.
  size_t ticket = Be16(hello, 110 + 5 + 9 + 4 + 2);
  EXPECT_EQ(ticket % 16, 0u);
  EXPECT_GE(ticket, 128u);
  EXPECT_LE(ticket, 384u);
  // 110 bytes before the extensions and 81 fixed bytes inside them make 191.
  EXPECT_EQ(hello.size(), 191 + ticket);
  EXPECT_EQ(hello.substr(0, 3), "\x16\x03\x01");
  EXPECT_EQ(Be16(hello, 3), hello.size() - 5);
  // The handshake length counts from offset 9. It is a three-byte field whose top byte is zero, so
  // the two bytes at 7 hold the value.
  EXPECT_EQ(Be16(hello, 7), hello.size() - 9);
  EXPECT_EQ(hello.substr(9, 2), "\x03\x03");
  EXPECT_EQ(hello[43], '\x20');
  auto client_id = hello.substr(44, 32);
  EXPECT_EQ(Mac(client_id, hello.substr(11, 22)), hello.substr(33, 10));
  EXPECT_EQ(hello.substr(76, 4), std::string("\x00\x1c\xc0\x2b", 4));
  // The suites end at 106, so this takes in the last suite and the compression field behind it.
  EXPECT_EQ(hello.substr(104, 4), std::string("\x00\x0a\x01\x00", 4));
  EXPECT_EQ(Be16(hello, 108), 81 + ticket);
  // IP literal: the server_name extension names nobody.
  EXPECT_EQ(hello.substr(115, 9), std::string("\x00\x00\x00\x05\x00\x03\x00\x00\x00", 9));
  EXPECT_TRUE(hello.ends_with(std::string("\x00\x0a\x00\x06\x00\x04\x00\x17\x00\x18", 10)));
}

TEST(SSRTLS12Ticket, HostChoice) {
  EXPECT_EQ(Ticket("proxy.example")->GetHost(), "proxy.example");
  EXPECT_EQ(Ticket("proxy.example", "cdn.example")->GetHost(), "cdn.example");
  EXPECT_EQ(Ticket("10.0.0.1")->GetHost(), "");
  std::set<std::string> seen;
  // If both names are equally likely, 60 draws miss one of them about once in 2^59 runs.
  for (int i = 0; i < 60; ++i) seen.insert(Ticket("p", "a.example,b.example")->GetHost());
  EXPECT_EQ(seen, (std::set<std::string>{"a.example", "b.example"}));
}

TEST(SSRTLS12Ticket, HandshakeThenRecords) {
  auto obfs = Ticket("proxy.example");
  auto inner = std::make_shared<WritesConn>();
  auto c = obfs->StreamConn(inner);
  testing::RunTask([&]() -> netio::Task<void> {
    CO_ASSERT_TRUE(co_await c->Write(AsBytes("one")));
    CO_ASSERT_TRUE(co_await c->Write(AsBytes("two")));
  });
  ASSERT_EQ(inner->writes.size(), 1u);
  auto hello = inner->writes[0];
  std::string data = Record("hello ") + Record("world");
  // The reply is a chunk of its own because the client treats the whole first read as the reply.
  // The 21 bytes of records then come as 3, 7 and 11: the first is too short for a header, the
  // second leaves the 11-byte record one byte short, and the third completes both.
  inner->chunks = {ServerReply(hello), data.substr(0, 3), data.substr(3, 7), data.substr(10)};
  testing::RunTask([&]() -> netio::Task<void> {
    std::vector<std::byte> b(100);
    std::string got;
    while (got.size() < 11) {
      auto n = co_await c->Read(b);
      CO_ASSERT_TRUE(n);
      got += AsString(std::span(b).first(*n));
    }
    EXPECT_EQ(got, "hello world");
  });
  ASSERT_EQ(inner->writes.size(), 2u);
  auto& finish = inner->writes[1];
  // The finishing part takes 43 bytes, and "one" and "two" take 3 + 5 each. Both were written
  // before the reply, and they must follow in the order of writing.
  ASSERT_EQ(finish.size(), 43u + 8 + 8);
  EXPECT_EQ(finish.substr(0, 11), std::string("\x14\x03\x03\x00\x01\x01\x16\x03\x03\x00\x20", 11));
  EXPECT_EQ(Mac(hello.substr(44, 32), finish.substr(0, 33)), finish.substr(33, 10));
  EXPECT_EQ(finish.substr(43), Record("one") + Record("two"));

  std::string big(5000, 'z');
  testing::RunTask([&]() -> netio::Task<void> { CO_ASSERT_TRUE(co_await c->Write(AsBytes(big))); });
  ASSERT_EQ(inner->writes.size(), 3u);
  auto& recs = inner->writes[2];
  // left follows the sender's own count of what remains, since the size allowed for a record
  // depends on whether more than 2048 bytes were left when it was cut.
  size_t at = 0, total = 0, left = big.size();
  while (at < recs.size()) {
    ASSERT_EQ(recs.substr(at, 3), "\x17\x03\x03");
    size_t s = Be16(recs, at + 3);
    if (left > 2048) {
      EXPECT_GE(s, std::min<size_t>(100, left));
      EXPECT_LE(s, 4195u);
    } else {
      EXPECT_EQ(s, left);
    }
    left -= s;
    total += s;
    at += 5 + s;
  }
  EXPECT_EQ(total, big.size());
  // 2048 is the boundary: splitting needs more than that, so exactly one record with its 5-byte
  // header is expected.
  testing::RunTask([&]() -> netio::Task<void> { CO_ASSERT_TRUE(co_await c->Write(AsBytes(std::string(2048, 'y')))); });
  EXPECT_EQ(inner->writes.back().size(), 2048u + 5);
}

TEST(SSRTLS12Ticket, BadReplies) {
  struct Case {
    std::string name;
    std::function<std::string(const std::string& hello)> reply;
    std::string error;
  };
  // The short case is one byte under the minimum of 76. The forged one is long enough, so it gets
  // as far as the MAC check.
  std::vector<Case> cases = {
      {"short", [](const std::string& h) { return ServerReply(h).substr(0, 75); }, "tls1.2_ticket_auth too short data"},
      {"forged", [](const std::string& h) { return ServerReply(h, 90, false); },
       "tls1.2_ticket_auth hmac verifying failed"},
      {"bad magic", [](const std::string& h) { return ServerReply(h) + std::string("\x16\x03\x03\x00\x01x", 6); },
       "tls1.2_ticket_auth incorrect magic number"},
  };
  for (auto& tc : cases) {
    auto inner = std::make_shared<WritesConn>();
    auto c = Ticket("proxy.example")->StreamConn(inner);
    testing::RunTask([&]() -> netio::Task<void> { CO_ASSERT_TRUE(co_await c->Write(AsBytes("x"))); });
    auto reply = tc.reply(inner->writes[0]);
    if (tc.name == "bad magic") {
      // The valid reply must be read separately for the handshake to finish; the six bytes after
      // it are then parsed as a record. Sent together, they would count as the end of the reply
      // and fail the MAC instead.
      inner->chunks = {reply.substr(0, 76), reply.substr(76)};
    } else {
      inner->chunks = {reply};
    }
    testing::RunTask([&]() -> netio::Task<void> {
      std::vector<std::byte> b(100);
      auto n = co_await c->Read(b);
      CO_ASSERT_FALSE(n);
      EXPECT_EQ(n.error().Message(), tc.error) << tc.name;
    });
  }
}

TEST(SSRTLS12Ticket, ServerRefusesAHelloUnderAnotherKey) {
  auto inner = std::make_shared<WritesConn>();
  auto c = Ticket("proxy.example")->StreamConn(inner);
  testing::RunTask([&]() -> netio::Task<void> { CO_ASSERT_TRUE(co_await c->Write(AsBytes("x"))); });
  // The same recorded hello is given to two servers. With the right key the server replies, wants
  // the finishing records and meets the end of the input, hence "EOF". With the other key it fails
  // before writing anything.
  for (auto [key, want] : std::vector<std::pair<std::string, std::string>>{
           {kKey, "EOF"}, {"another key 0123", "tls1.2_ticket_auth hmac verifying failed"}}) {
    auto wire = std::make_shared<WritesConn>(std::deque<std::string>{inner->writes[0]});
    auto s = std::make_shared<TLS12TicketServerConn>(wire, tools::Bytes(AsBytes(key).begin(), AsBytes(key).end()));
    testing::RunTask([&]() -> netio::Task<void> {
      std::vector<std::byte> b(100);
      auto n = co_await s->Read(b);
      CO_ASSERT_FALSE(n);
      EXPECT_EQ(n.error().Message(), want);
    });
    // Under the right key the server answers the hello (and then waits for more).
    EXPECT_EQ(wire->writes.size(), want == "EOF" ? 1u : 0u);
  }
}

}  // namespace
}  // namespace zelk::ssr::obfs
