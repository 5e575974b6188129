#include "kernel/common/utils/uuid.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <set>

namespace zelk::utils {
namespace {

constexpr std::string_view kDNS = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

TEST(UUID, ParsesEveryTextForm) {
  const std::string_view forms[] = {
      "6ba7b810-9dad-11d1-80b4-00c04fd430c8",      "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
      "6ba7b8109dad11d180b400c04fd430c8",          "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
      "{6ba7b8109dad11d180b400c04fd430c8}",        "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      "urn:uuid:6ba7b8109dad11d180b400c04fd430c8",
  };
  for (auto text : forms) {
    auto u = UUID::FromString(text);
    ASSERT_TRUE(u.has_value()) << text << ": " << u.error().Message();
    EXPECT_EQ(u->String(), kDNS) << text;
  }
}

TEST(UUID, RejectsMalformedTexts) {
  const std::string_view bad[] = {
      "",
      "hello",
      "6ba7b810-9dad-11d1-80b4-00c04fd430c",    // 35
      "6ba7b810-9dad-11d1-80b4-00c04fd430c8a",  // 37
      "6ba7b810_9dad-11d1-80b4-00c04fd430c8",   // dash missing
      "6ba7b810-9dad-11d1-80b4-00c04fd430cg",   // not hex
      "{6ba7b810-9dad-11d1-80b4-00c04fd430c8",  // unbalanced brace
      "urn:uuid:",
      "6ba7b810-9dad-11d1-80b4-00c04fd4-30c",  // dashes in the wrong places
  };
  for (auto text : bad) EXPECT_FALSE(UUID::FromString(text).has_value()) << text;
}

TEST(UUID, V4HasVersionAndVariant) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string s = NewUUIDV4().String();
    ASSERT_EQ(s.size(), 36u);
    EXPECT_EQ(s[14], '4') << s;
    EXPECT_NE(std::string_view("89ab").find(s[19]), std::string_view::npos) << s;
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// Ids come from a block of random bytes per thread: a forked child must not go on with its
// parent's block, or both would hand out the same ids.
TEST(UUID, AForkedChildDrawsIdsOfItsOwn) {
  (void)NewUUIDV4();  // the block is in use before the fork
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const auto b = NewUUIDV4().Bytes();
    const bool sent = ::write(fds[1], b.data(), b.size()) == static_cast<ssize_t>(b.size());
    ::_exit(sent ? 0 : 1);
  }
  ::close(fds[1]);
  const auto mine = NewUUIDV4().Bytes();
  std::array<uint8_t, UUID::kSize> theirs{};
  size_t got = 0;
  for (pollfd p{fds[0], POLLIN, 0}; got < theirs.size() && ::poll(&p, 1, 10000) == 1;) {
    const ssize_t n = ::read(fds[0], theirs.data() + got, theirs.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(got, theirs.size()) << "the child sent no id";
  EXPECT_NE(mine, theirs);
}

TEST(UUID, V5MatchesTheKnownVector) {
  // The name-based UUID of "www.example.com" in the DNS namespace (RFC 4122 errata 1428).
  const UUID ns = *UUID::FromString(kDNS);
  EXPECT_EQ(NewUUIDV5(ns, "www.example.com").String(), "2ed6657d-e927-568b-95e1-2665a8aea6a2");
  EXPECT_EQ(NewUUIDV5(ns, "www.example.com").Version(), 5);
}

TEST(UUID, MapKeepsUuidTextsAndHashesOthers) {
  EXPECT_EQ(UUIDMap(kDNS).String(), kDNS);
  const UUID hello = UUIDMap("hello");
  EXPECT_EQ(hello, NewUUIDV5(UUID(), "hello"));
  EXPECT_EQ(hello.Version(), 5);
  // SHA-1 of 16 zero bytes then "hello", first 16 bytes, version and variant set.
  EXPECT_EQ(hello.String(), "b7502f40-1152-59f2-ba10-69aeed522cdf");
  EXPECT_EQ(fmt::format("{}", hello), hello.String());
}

}  // namespace
}  // namespace zelk::utils
