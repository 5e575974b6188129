/*
 * Plays scripted bytes against the server and client handshakes and checks both what they write
 * and how they end, then tries the address readers on their own. Client replaces the remote side:
 * its script holds the peer's messages in advance, and it records what is written. The same
 * request and reply bytes serve both directions, as input for one handshake and expected output of
 * the other.
 */
#include "kernel/transport/socks5/handshake.h"

#include <gtest/gtest.h>

#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"

namespace zelk::socks5 {
namespace {

// A client's bytes as seen by a listener reached at 127.0.0.1:7890.
class Client final : public net::testconn::ScriptConn {
 public:
  using ScriptConn::ScriptConn;
  // The server puts this address into its reply, so it has to match kReply.
  netio::Addr LocalAddr() const override { return *netio::ParseAddrPort("tcp", "127.0.0.1:7890"); }
};

std::string H(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

const std::string kConnect = H({5, 1, 0, 1, 10, 0, 0, 1, 0, 80});
const std::string kReply = H({5, 0, 0, 1, 0x7F, 0, 0, 1, 0x1E, 0xD2});

struct Case {
  const char* name;
  bool users;
  std::string in;
  std::string written;
  const char* err;  // "" for success
  // Compared after failures as well: a refused password still leaves the name in the result.
  const char* user;
};

TEST(Socks5ServerHandshake, Cases) {
  const Case cases[] = {
      {"no auth", false, H({5, 1, 0}) + kConnect, H({5, 0}) + kReply, "", ""},
      {"offers 0 and 2 without users", false, H({5, 2, 0, 2}) + kConnect, H({5, 0}) + kReply, "", ""},
      {"only user/pass without users: any credentials", false, H({5, 1, 2, 1, 1, 'x', 1, 'y'}) + kConnect,
       H({5, 2, 1, 0}) + kReply, "", "x"},
      {"users: asked even when offering only 0", true, H({5, 1, 0, 1, 1, 'a', 1, 'b'}) + kConnect,
       H({5, 2, 1, 0}) + kReply, "", "a"},
      {"users: wrong password", true, H({5, 1, 2, 1, 1, 'a', 1, 'c'}), H({5, 2, 1, 1}), "auth failed", "a"},
      {"users: empty password", true, H({5, 1, 2, 1, 1, 'a', 0}), H({5, 2, 1, 1}), "auth failed", "a"},
      {"bind", false, H({5, 1, 0, 5, 2, 0, 1, 1, 2, 3, 4, 0, 1}), H({5, 0}), "SOCKS error: 7", ""},
      {"address type 2", false, H({5, 1, 0, 5, 1, 0, 2, 1, 2, 3, 4, 0, 1}), H({5, 0}), "SOCKS error: 8", ""},
      {"udp associate", false, H({5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0}), H({5, 0}) + kReply, "", ""},
      {"cut", false, H({5, 3, 0}), "", "unexpected EOF", ""},
  };
  // The account a/b applies only to cases with users set; the others pass a null authenticator.
  auto users = auth::NewAuthenticator({{"a", "b"}});
  for (const auto& c : cases) {
    // The whole dialogue arrives as one piece, so a read that took more than its message would
    // lose the start of the next.
    auto conn = std::make_shared<Client>(std::deque<std::string>{c.in});
    auto r = testing::RunTask([&]() { return ServerHandshake(conn, c.users ? users : nullptr); });
    EXPECT_EQ(conn->written, c.written) << c.name;
    EXPECT_EQ(r.err ? r.err->Message() : "", c.err) << c.name;
    EXPECT_EQ(r.user, c.user) << c.name;
    if (!r.err) EXPECT_EQ(String(r.target), r.command == kCmdConnect ? "10.0.0.1:80" : "0.0.0.0:0") << c.name;
  }
}

// The sent bytes show where the client stops: after a wrong version or an unusable method only the
// greeting has gone out, and after rejected credentials no request follows.
TEST(Socks5ClientHandshake, AgainstTheServer) {
  struct ClientCase {
    const char* name;
    std::string serverSays;
    std::optional<User> user;
    std::string sent;
    const char* err;
  } cases[] = {
      {"no auth", H({5, 0}) + kReply, std::nullopt, H({5, 1, 0}) + kConnect, ""},
      {"user/pass", H({5, 2, 1, 0}) + kReply, User{"a", "b"}, H({5, 1, 2, 1, 1, 'a', 1, 'b'}) + kConnect, ""},
      {"refusing reply", H({5, 0}) + H({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}), std::nullopt, H({5, 1, 0}) + kConnect,
       "SOCKS error: 5"},
      {"cut after the reply code", H({5, 0}) + H({5, 0}), std::nullopt, H({5, 1, 0}) + kConnect, "unexpected EOF"},
      {"version", H({4, 0}), std::nullopt, H({5, 1, 0}), "SOCKS version error"},
      {"needs auth", H({5, 2}), std::nullopt, H({5, 1, 0}), "auth failed"},
      {"rejected", H({5, 2, 1, 1}), User{"a", "b"}, H({5, 1, 2, 1, 1, 'a', 1, 'b'}), "rejected username/password"},
      {"other method", H({5, 0xFF}), std::nullopt, H({5, 1, 0}), "SOCKS need auth"},
  };
  for (const auto& c : cases) {
    auto conn = std::make_shared<Client>(std::deque<std::string>{c.serverSays});
    auto target = *ParseAddr("10.0.0.1:80");
    auto r = testing::RunTask([&]() { return ClientHandshake(conn, target, kCmdConnect, c.user); });
    EXPECT_EQ(conn->written, c.sent) << c.name;
    EXPECT_EQ(r ? "" : r.error().Message(), c.err) << c.name;
  }
}

TEST(Socks5Read, ReadAddrAndUDPAddr) {
  auto wire = *ParseAddr("example.com:8080");
  std::string bytes(reinterpret_cast<const char*>(wire.data()), wire.size());
  // The trailing "rest" stands for tunnelled data, which must not end up in the address.
  auto conn = std::make_shared<Client>(std::deque<std::string>{bytes + "rest"});
  auto got = testing::RunTask([&]() { return ReadAddr0(*conn); });
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, wire);
  // The address has already been taken from the script, so the error expected here concerns the
  // ten-byte buffer, not the bytes read.
  std::array<std::byte, 10> small{};
  auto shortBuf = testing::RunTask([&]() { return ReadAddr(*conn, small); });
  ASSERT_FALSE(shortBuf);
  EXPECT_EQ(shortBuf.error().Message(), "short buffer");
  EXPECT_EQ(UDPAddr(*ParseAddr("[::1]:53"))->String(), "[::1]:53");
  // A domain name has no IP to build a UDP address from.
  EXPECT_FALSE(UDPAddr(wire));
  // Five of the 15 bytes are an incomplete address, which yields an empty prefix, not a partial
  // one.
  EXPECT_EQ(AddrPrefix(std::span(wire).first(5)).size(), 0u);
}

}  // namespace
}  // namespace zelk::socks5
