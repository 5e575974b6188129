// The typed Sudoku inbound's refusals: what construction and listening report for a missing
// key, a table type the server does not know and a port already taken.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kernel/common/structure/value.h"
#include "kernel/listener/typed/test_support.h"

namespace zelk::listener::typed {
namespace {

Result<std::shared_ptr<api::InboundListener>> ParseSudokuEntry(const std::string& entry) {
  auto v = structure::ParseYaml(entry);
  EXPECT_TRUE(v) << entry;
  return ParseListener(v->AsMap());
}

// Holds a loopback TCP port for the life of the object.
struct TakenPort {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  TakenPort() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 1);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~TakenPort() { ::close(fd); }
};

TEST_F(TypedInboundTest, SudokuWithoutKeyIsRefusedBeforeItsAddress) {
  auto l = ParseSudokuEntry("{name: s, type: sudoku, key: '', listen: not-an-ip, port: 1}");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Message(), "sudoku inbound requires key");
  // An entry without the key at all is refused by the decoder, which names it.
  l = ParseSudokuEntry("{name: s, type: sudoku, listen: 127.0.0.1, port: 1}");
  ASSERT_FALSE(l);
  EXPECT_NE(l.error().Message().find("key"), std::string::npos) << l.error().Message();
}

TEST_F(TypedInboundTest, SudokuListenReportsTheServersErrors) {
  const int port = zelk::testing::FreeLoopbackPort();
  struct Case {
    std::string options;
    std::string error;
  } cases[] = {
      {"table-type: sideways",
       "table-type must be prefer_ascii, prefer_entropy, up_ascii_down_entropy, or up_entropy_down_ascii"},
      {"custom-table: xxppvvv", "custom table must have 8 symbols, got 7"},
  };
  for (const Case& c : cases) {
    auto l = ParseSudokuEntry(
        fmt::format("{{name: s, type: sudoku, key: k, listen: 127.0.0.1, port: {}, {}}}", port, c.options));
    ASSERT_TRUE(l) << l.error().Message();
    auto r = (*l)->Listen(rig_.Tunnel());
    ASSERT_FALSE(r) << c.options;
    EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << r.error().Message();
    // The socket opened for the check is closed again: the port can be listened on.
    EXPECT_FALSE(zelk::testing::LoopbackAccepts(port)) << c.options;
  }
}

TEST_F(TypedInboundTest, SudokuReportsOnlyTheTakenPort) {
  TakenPort taken;
  const int free = zelk::testing::FreeLoopbackPort();
  auto l = ParseSudokuEntry(
      fmt::format("{{name: s, type: sudoku, key: k, listen: 127.0.0.1, port: '{},{}'}}", free, taken.port));
  ASSERT_TRUE(l) << l.error().Message();
  auto r = (*l)->Listen(rig_.Tunnel());
  ASSERT_FALSE(r);
  const std::string text = r.error().Message();
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  EXPECT_NE(text.find(std::to_string(taken.port)), std::string::npos) << text;
  EXPECT_EQ(text.find(std::to_string(free)), std::string::npos) << text;
  EXPECT_TRUE((*l)->Close());
}

}  // namespace
}  // namespace zelk::listener::typed
