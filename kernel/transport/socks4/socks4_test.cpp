/*
 * Feeds scripted client bytes to the SOCKS4 server handshake and compares what it wrote, its error
 * text, the target and the user id. The cases sit in one table, and each gets its own connection,
 * so the bytes written in one cannot leak into the next.
 */
#include "kernel/transport/socks4/socks4.h"

#include <gtest/gtest.h>

#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"

namespace zelk::socks4 {
namespace {

// Appends value by value, so zeros inside a request survive; a string made from a char pointer
// would end at the first one.
std::string H(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

struct Case {
  const char* name;
  bool users;
  std::string in;
  // Empty when the handshake must fail without a reply.
  std::string written;
  const char* addr;
  const char* err;
  // Null skips the comparison, as for the 256-byte id; "" demands an empty user.
  const char* user;
};

TEST(Socks4ServerHandshake, Cases) {
  const Case cases[] = {
      {"connect", false, H({4, 1, 0, 80, 192, 168, 1, 1, 0}), H({0, 90, 0, 80, 192, 168, 1, 1}), "192.168.1.1:80", "",
       ""},
      {"4a", false, H({4, 1, 1, 0xBB, 0, 0, 0, 1}) + "id" + '\0' + "example.com" + '\0',
       H({0, 90, 1, 0xBB, 0, 0, 0, 1}), "example.com:443", "", "id"},
      {"0.0.0.0 is no 4a marker", false, H({4, 1, 0, 80, 0, 0, 0, 0, 0}), H({0, 90, 0, 80, 0, 0, 0, 0}), "0.0.0.0:80",
       "", ""},
      {"4a with empty host", false, H({4, 1, 0, 80, 0, 0, 0, 7, 0, 0}), H({0, 90, 0, 80, 0, 0, 0, 7}), "0.0.0.7:80", "",
       ""},
      {"bind", false, H({4, 2, 0, 80, 1, 2, 3, 4, 0}), "", "", "command not supported", ""},
      {"version", false, H({5, 1, 0, 80, 1, 2, 3, 4, 0}), "", "", "version code mismatched", ""},
      {"user id of 256 bytes", false, H({4, 1, 0, 80, 1, 2, 3, 4}) + std::string(256, 'u') + '\0',
       H({0, 90, 0, 80, 1, 2, 3, 4}), "1.2.3.4:80", "", nullptr},
      {"user id of 257 bytes", false, H({4, 1, 0, 80, 1, 2, 3, 4}) + std::string(257, 'u') + '\0', "", "",
       "readUntilNull: data too long", ""},
      {"refused user id", true, H({4, 1, 0, 80, 1, 2, 3, 4}) + "eve" + '\0', H({0, 93, 0, 80, 1, 2, 3, 4}),
       "1.2.3.4:80", "request rejected because the client program and identd report different user-ids", "eve"},
      {"accepted user id", true, H({4, 1, 0, 80, 1, 2, 3, 4}) + "id" + '\0', H({0, 90, 0, 80, 1, 2, 3, 4}),
       "1.2.3.4:80", "", "id"},
      {"cut", false, H({4, 1, 0}), "", "", "unexpected EOF", ""},
  };
  // The one account has an empty password, which is what the handshake passes to Verify, so "id"
  // is accepted and "eve" refused.
  auto users = auth::NewAuthenticator({{"id", ""}});
  for (const auto& c : cases) {
    auto conn = std::make_shared<net::testconn::ScriptConn>(std::deque<std::string>{c.in});
    auto r = testing::RunTask([&]() { return ServerHandshake(conn, c.users ? users : nullptr); });
    EXPECT_EQ(conn->written, c.written) << c.name;
    EXPECT_EQ(r.err ? r.err->Message() : "", c.err) << c.name;
    // The target is built before the user id is verified, so the refused case expects an address
    // too.
    EXPECT_EQ(r.addr, c.addr) << c.name;
    if (c.user) EXPECT_EQ(r.user, c.user) << c.name;
  }
}

}  // namespace
}  // namespace zelk::socks4
