// Bundles: writing, walking a whole body and reading a streamed one, with cut-short input.
#include <gtest/gtest.h>

#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/mekya/bundle.h"

namespace zelk::mekya {
namespace {

std::span<const std::byte> B(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

TEST(MekyaBundle, AppendWritesLengthThenBytes) {
  std::string body;
  ASSERT_TRUE(AppendBundle(body, B("abc")));
  ASSERT_TRUE(AppendBundle(body, {}));
  // The explicit length 7 is needed because the text holds zero bytes. The literal is split after
  // \x03 because "abc" are hex digits and would otherwise be read as part of the escape.
  EXPECT_EQ(body, std::string("\x00\x03"
                              "abc"
                              "\x00\x00",
                              7));
  // 65535 is the largest length two bytes can hold; 65536 would be written as 0, since its low 16
  // bits are all clear.
  const std::string largest(65535, 'x'), tooLong(65536, 'x');
  ASSERT_TRUE(AppendBundle(body, B(largest)));
  EXPECT_EQ(body.size(), 7 + 2 + 65535u);
  auto r = AppendBundle(body, B(tooLong));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "short buffer");
  // The size is unchanged by the refused append, so the body still ends on a bundle boundary.
  EXPECT_EQ(body.size(), 7 + 2 + 65535u);
}

TEST(MekyaBundle, ReaderWalksAndStopsAtACut) {
  struct Case {
    std::string body;
    std::vector<std::string> datagrams;
    bool cut;
  };
  // The second case shows that an empty datagram is delivered and not taken for the end. The third
  // leaves half a header, the fourth announces 5 bytes but holds 2, and the last has length 0x0100
  // = 256, which would come out as 1 with the bytes swapped.
  const std::vector<Case> cases = {
      {"", {}, false},
      {std::string("\x00\x02hi\x00\x00", 6), {"hi", ""}, false},
      {std::string("\x00\x02hi\x00", 5), {"hi"}, true},
      {std::string("\x00\x05hi", 4), {}, true},
      {std::string("\x01\x00", 2) + std::string(256, 'z'), {std::string(256, 'z')}, false},
  };
  for (const auto& c : cases) {
    BundleReader r(B(c.body));
    std::vector<std::string> got;
    bool cut = false;
    for (;;) {
      auto d = r.Next();
      if (!d) {
        EXPECT_EQ(d.error().Message(), "unexpected EOF");
        cut = true;
        break;
      }
      // An empty optional is the end of the body; an empty datagram is a present span of size 0,
      // so the loop goes on.
      if (!*d) break;
      got.emplace_back(reinterpret_cast<const char*>((*d)->data()), (*d)->size());
    }
    EXPECT_EQ(got, c.datagrams);
    EXPECT_EQ(cut, c.cut);
  }
}

TEST(MekyaBundle, StreamedBodyInPiecesAndCut) {
  zelk::testing::RunTask([]() -> netio::Task<void> {
    // Split across reads in awkward places: inside the length and inside the payload.
    net::testconn::ScriptConn body({std::string("\x00", 1),
                                    std::string("\x03"
                                                "ab",
                                                3),
                                    "c", std::string("\x00\x04xy", 4)});
    // The three bytes of this bundle are put together from the second and third pieces, its header
    // from the first and second.
    auto one = co_await ReadBundle(body);
    CO_ASSERT_TRUE(one);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(one->Bytes().data()), one->Len()), "abc");
    // Four bytes are announced and only "xy" follows.
    auto two = co_await ReadBundle(body);
    CO_ASSERT_FALSE(two);
    EXPECT_EQ(two.error().Message(), "unexpected EOF");

    // Here the body ends exactly after a bundle, so the next read must give the plain "EOF".
    net::testconn::ScriptConn clean({std::string("\x00\x01q", 3)});
    CO_ASSERT_TRUE(co_await ReadBundle(clean));
    auto end = co_await ReadBundle(clean);
    CO_ASSERT_FALSE(end);
    EXPECT_EQ(end.error().Message(), "EOF");

    // The body stops right after a full header, so no payload byte is read at all; this must still
    // count as a cut.
    net::testconn::ScriptConn header({std::string("\x00\x09", 2)});
    auto cut = co_await ReadBundle(header);
    CO_ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().Message(), "unexpected EOF");
  });
}

}  // namespace
}  // namespace zelk::mekya
