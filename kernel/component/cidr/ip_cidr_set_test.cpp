/*
 * Drives a set of address blocks through its whole life: blocks are added, merged, then looked up,
 * listed as prefixes, written to bytes and read back. Merged, Prefixes and Bin turn steps of that
 * path into plain values, so a test can compare strings instead of ranges. Lookups of an address
 * come after Merge, because the binary search needs sorted ranges. The last test compares the
 * merged lookup with a plain scan over the single blocks.
 */
#include "kernel/component/cidr/ip_cidr_set.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelk::cidr {
namespace {

// Dereferences the parse result without a check, so it is meant for literals known to be valid
// addresses.
IPAddr Ip(const char* text) { return *netio::ParseIP(text); }

// Uses EXPECT rather than ASSERT because a fatal assertion returns without a value, which a
// function returning a set cannot do.
IpCidrSet Merged(std::initializer_list<const char*> prefixes) {
  IpCidrSet set;
  for (const char* p : prefixes) EXPECT_TRUE(set.AddIpCidrForString(p).has_value()) << p;
  EXPECT_TRUE(set.Merge().has_value());
  return set;
}

std::vector<std::string> Prefixes(const IpCidrSet& set) {
  std::vector<std::string> out;
  // The visitor keeps answering true, since a false would end the walk and cut the list short.
  set.Foreach([&](const IpPrefix& p) {
    out.push_back(p.String());
    return true;
  });
  return out;
}

std::string Bin(const IpCidrSet& set) {
  std::string out;
  trie::StringSink sink(out);
  EXPECT_TRUE(set.WriteBin(sink).has_value());
  return out;
}

struct MembershipCase {
  std::vector<const char*> prefixes;
  const char* address;
  bool member;
};

TEST(IpCidrSet, Membership) {
  const std::vector<MembershipCase> cases = {
      {{"10.0.0.0/8"}, "10.0.0.0", true},
      {{"10.0.0.0/8"}, "10.255.255.255", true},
      {{"10.0.0.0/8"}, "9.255.255.255", false},
      {{"10.0.0.0/8"}, "11.0.0.0", false},
      {{"10.1.2.3/8"}, "10.200.0.1", true},        // host bits are ignored
      {{"10.0.0.0/8"}, "::ffff:10.0.0.1", false},  // mapped IPv6 is IPv6
      {{"::ffff:10.0.0.0/104"}, "10.0.0.1", false},
      {{"::ffff:10.0.0.0/104"}, "::ffff:10.0.0.1", true},
      {{"0.0.0.0/0"}, "255.255.255.255", true},
      {{"0.0.0.0/0"}, "::", false},
      {{"::/0"}, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {{"::/0"}, "0.0.0.0", false},
      {{"2001:db8::/32"}, "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {{"2001:db8::/32"}, "2001:db9::", false},
      {{"2001:db8::/32"}, "2001:db7:ffff:ffff:ffff:ffff:ffff:ffff", false},
      {{"fe80::/10"}, "fe80::1%eth0", true},  // the zone is not looked at
      {{"192.168.1.1/32"}, "192.168.1.1", true},
      {{"192.168.1.1/32"}, "192.168.1.2", false},
      {{"1.0.0.0/24", "3.0.0.0/24", "2.0.0.0/24"}, "2.0.0.200", true},
      {{"1.0.0.0/24", "3.0.0.0/24", "2.0.0.0/24"}, "2.0.1.0", false},
      {{"10.0.0.0/8", "2001:db8::/32"}, "2001:db8::1", true},
      {{"10.0.0.0/8", "2001:db8::/32"}, "10.9.9.9", true},
      {{"10.0.0.0/8", "2001:db8::/32"}, "::a00:1", false},  // 10.0.0.1's value as IPv6
  };
  // A fresh set per case keeps blocks from leaking between rows. Each row holds at least one
  // block, so MatchIp, which adds an emptiness check, has to agree with IsContain.
  for (const auto& c : cases) {
    IpCidrSet set;
    for (const char* p : c.prefixes) ASSERT_TRUE(set.AddIpCidrForString(p).has_value()) << p;
    ASSERT_TRUE(set.Merge().has_value());
    EXPECT_EQ(set.IsContain(Ip(c.address)), c.member) << c.address;
    EXPECT_EQ(set.IsContainForString(c.address), c.member) << c.address;
    EXPECT_EQ(set.MatchIp(Ip(c.address)), c.member) << c.address;
  }
}

TEST(IpCidrSet, MergeJoinsOverlappingAndAdjacentRanges) {
  struct Case {
    std::vector<const char*> prefixes;
    std::vector<std::string> merged;
  };
  const std::vector<Case> cases = {
      {{"10.0.0.0/9", "10.128.0.0/9"}, {"10.0.0.0/8"}},
      {{"10.128.0.0/9", "10.0.0.0/9"}, {"10.0.0.0/8"}},
      {{"10.0.0.0/8", "10.1.0.0/16"}, {"10.0.0.0/8"}},
      {{"10.1.0.0/16", "10.0.0.0/8", "10.3.0.0/16"}, {"10.0.0.0/8"}},
      {{"10.0.0.0/24", "10.0.2.0/24"}, {"10.0.0.0/24", "10.0.2.0/24"}},
      {{"10.0.0.0/24", "10.0.1.0/24", "10.0.2.0/24"}, {"10.0.0.0/23", "10.0.2.0/24"}},
      {{"255.255.255.255/32", "255.255.255.254/32"}, {"255.255.255.254/31"}},
      {{"0.0.0.0/1", "128.0.0.0/1"}, {"0.0.0.0/0"}},
      {{"::/1", "8000::/1"}, {"::/0"}},
      // Adjacent across families is not adjacent: 255.255.255.255 and :: stay apart.
      {{"255.255.255.255/32", "::/128"}, {"255.255.255.255/32", "::/128"}},
      {{"2001:db8::/32", "10.0.0.0/8"}, {"10.0.0.0/8", "2001:db8::/32"}},
      // A range that is no aligned block is listed as the fewest prefixes covering it.
      {{"10.0.0.1/32", "10.0.0.2/31", "10.0.0.4/32"}, {"10.0.0.1/32", "10.0.0.2/31", "10.0.0.4/32"}},
  };
  for (const auto& c : cases) {
    IpCidrSet set;
    for (const char* p : c.prefixes) ASSERT_TRUE(set.AddIpCidrForString(p).has_value()) << p;
    ASSERT_TRUE(set.Merge().has_value());
    EXPECT_EQ(Prefixes(set), c.merged) << c.prefixes.front();
  }
  // Two touching ranges left unjoined could list the same prefixes as a joined one, so this counts
  // the ranges themselves. The two /9 halves form the /8, and both /24 blocks lie inside it.
  const IpCidrSet joined = Merged({"10.0.0.0/9", "10.128.0.0/9", "10.0.0.0/24", "10.0.1.0/24"});
  ASSERT_EQ(joined.Ranges().size(), 1u);
  EXPECT_EQ(joined.Ranges()[0].FirstAddr(), Ip("10.0.0.0"));
  EXPECT_EQ(joined.Ranges()[0].LastAddr(), Ip("10.255.255.255"));
}

TEST(IpCidrSet, AddingAfterAMergeNeedsAnotherMerge) {
  IpCidrSet set = Merged({"10.0.0.0/8", "2001:db8::/32"});
  ASSERT_TRUE(set.AddIpCidrForString("9.0.0.0/8").has_value());
  ASSERT_TRUE(set.AddIpCidrForString("2001:db7::/32").has_value());
  ASSERT_TRUE(set.Merge().has_value());
  EXPECT_EQ(set.Ranges().size(), 2u);  // one range per family, each two prefixes
  EXPECT_EQ(Prefixes(set), (std::vector<std::string>{"9.0.0.0/8", "10.0.0.0/8", "2001:db7::/32", "2001:db8::/32"}));
  EXPECT_TRUE(set.IsContain(Ip("9.1.1.1")));
  EXPECT_TRUE(set.IsContain(Ip("10.1.1.1")));
  EXPECT_TRUE(set.IsContain(Ip("2001:db7::1")));
  EXPECT_FALSE(set.IsContain(Ip("8.255.255.255")));
}

TEST(IpCidrSet, ForeachStopsWhenTheVisitorSaysSo) {
  const IpCidrSet set = Merged({"10.0.0.1/32", "10.0.0.2/31", "10.0.0.4/32", "20.0.0.0/8"});
  std::vector<std::string> seen;
  set.Foreach([&](const IpPrefix& p) {
    seen.push_back(p.String());
    // The prefix is recorded before the answer, so the second call stores its entry and then
    // returns false, leaving exactly two.
    return seen.size() < 2;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"10.0.0.1/32", "10.0.0.2/31"}));
}

// A prefix built by hand bypasses the text parser, so AddIpCidr has to check the length itself. 33
// is one past the IPv4 width, while 128 is the largest length IPv6 accepts.
TEST(IpCidrSet, RefusesBadPrefixes) {
  IpCidrSet set;
  auto bits = set.AddIpCidr(IpPrefix{Ip("10.0.0.0"), 33});
  ASSERT_FALSE(bits.has_value());
  EXPECT_EQ(bits.error().Message(), "not valid ipcidr range: 10.0.0.0/33");
  auto negative = set.AddIpCidr(IpPrefix{Ip("2001:db8::"), -1});
  ASSERT_FALSE(negative.has_value());
  EXPECT_EQ(negative.error().Message(), "not valid ipcidr range: 2001:db8::/-1");
  EXPECT_TRUE(set.AddIpCidr(IpPrefix{Ip("2001:db8::"), 128}).has_value());

  // The parser quotes the refused text in its error. None of these texts holds a character that
  // quoting would escape, so a plain search finds them unchanged.
  for (const char* text : {"10.0.0.0", "10.0.0.0/33", "::/129", "10.0.0/8", "10.0.0.0/", "10.0.0.0/+8", "10.0.0.0/8x",
                           "fe80::%eth0/64", "/8", "x/8"}) {
    auto r = set.AddIpCidrForString(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_NE(r.error().Message().find(text), std::string::npos) << r.error().Message();
  }
  EXPECT_FALSE(set.IsContainForString("not an address"));
  EXPECT_FALSE(set.IsContainForString(""));
}

// No merge is needed before these queries of the empty set, because MatchIp tests for emptiness
// before it searches.
TEST(IpCidrSet, EmptyAndAbsentSetsMatchNothing) {
  IpCidrSet set;
  EXPECT_TRUE(set.IsEmpty());
  EXPECT_FALSE(set.MatchIp(Ip("0.0.0.0")));
  EXPECT_TRUE(IsEmpty(nullptr));
  EXPECT_FALSE(MatchIp(nullptr, Ip("1.1.1.1")));
  const IpCidrSet all = Merged({"0.0.0.0/0"});
  EXPECT_FALSE(IsEmpty(&all));
  EXPECT_TRUE(MatchIp(&all, Ip("1.1.1.1")));
  // Calls through the base class to show that the override is reached. The IPv4 /0 block covers no
  // IPv6 address, so ::1 stays outside.
  const api::IpMatcher& matcher = all;
  EXPECT_TRUE(matcher.MatchIp(Ip("8.8.8.8")));
  EXPECT_FALSE(matcher.MatchIp(Ip("::1")));
}

// Equal data pointers prove that the view borrows the set's storage instead of copying it, so the
// set has to outlive the view.
TEST(IpCidrSet, ToIPSetSharesTheRanges) {
  const IpCidrSet set = Merged({"10.0.0.0/8", "2001:db8::/32"});
  const IpRangeSet view = set.ToIPSet();
  EXPECT_EQ(view.Ranges().data(), set.Ranges().data());
  EXPECT_EQ(view.Size(), 2u);
  EXPECT_TRUE(view.Contains(Ip("10.1.1.1")));
  EXPECT_FALSE(view.Contains(Ip("11.1.1.1")));
}

TEST(IpCidrSetBinary, WritesRangesInMappedFormAndReadsThemBack) {
  const IpCidrSet set = Merged({"10.0.0.0/9", "10.128.0.0/9", "2001:db8::/32", "::ffff:1.2.3.0/120"});
  const std::string bin = Bin(set);
  // One version byte and eight count bytes make 9, and each range takes 32. The two /9 blocks
  // join, so three ranges remain: 9 + 96 = 105 bytes.
  ASSERT_EQ(bin.size(), 9u + 32u * 3);
  // The length is passed because the literal holds zero bytes; without it the string would end
  // after the first byte.
  EXPECT_EQ(bin.substr(0, 9), std::string("\x01\0\0\0\0\0\0\0\x03", 9));
  // 10.0.0.0 to 10.255.255.255 as ::ffff:10.0.0.0 to ::ffff:10.255.255.255.
  EXPECT_EQ(bin.substr(9, 32), std::string("\0\0\0\0\0\0\0\0\0\0\xff\xff\x0a\0\0\0"
                                           "\0\0\0\0\0\0\0\0\0\0\xff\xff\x0a\xff\xff\xff",
                                           32));

  // Extra bytes after the set show that the reader stops behind the last range, as a set embedded
  // in a larger file requires.
  const std::string input = bin + "rest";
  trie::MemorySource source(input);
  auto read = ReadIpCidrSet(source);
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(source.Rest().data()), source.Rest().size()), "rest");
  // The mapped IPv6 range comes back as IPv4, the IPv4 range too, and the ranges are put back
  // in order so that the lookups find them.
  EXPECT_EQ(Prefixes(**read), (std::vector<std::string>{"1.2.3.0/24", "10.0.0.0/8", "2001:db8::/32"}));
  EXPECT_TRUE((*read)->IsContain(Ip("10.20.30.40")));
  EXPECT_FALSE((*read)->IsContain(Ip("::ffff:10.20.30.40")));
  EXPECT_TRUE((*read)->IsContain(Ip("2001:db8::5")));

  // A set in merged order reads back exactly as written.
  const std::string plain = Bin(Merged({"2001:db8::/32", "10.0.0.0/8", "1.2.3.4/32", "::/127"}));
  // In the bytes, ::/127 follows the IPv4 ranges although its value is smaller than
  // ::ffff:1.2.3.4. Reading must order by family first, or writing the set again would give
  // different bytes.
  trie::MemorySource again(plain);
  auto reread = ReadIpCidrSet(again);
  ASSERT_TRUE(reread.has_value());
  EXPECT_EQ(Bin(**reread), plain);
}

// The edits rely on the layout: byte 0 is the version, bytes 1 to 8 the count with its highest
// byte first, and the first range has its start in bytes 9 to 24 and its end in bytes 25 to 40.
TEST(IpCidrSetBinary, RefusesForgedAndTruncatedInput) {
  const std::string good = Bin(Merged({"10.0.0.0/8", "2001:db8::/32"}));
  struct Case {
    std::string input;
    std::string error;
  };
  std::string v2 = good;
  v2[0] = 2;
  std::string zero = good.substr(0, 9);
  zero[8] = 0;
  std::string negative = good;
  // Sets the top bit of the signed count, which makes it negative.
  negative[1] = '\x80';
  std::string huge = good;
  // Only two ranges follow, and the expected error is the EOF after them. The reader therefore
  // cannot reserve memory for the announced count up front.
  huge[1] = 0x7f;  // a count far beyond the data
  std::string mixed = good.substr(0, 9 + 32);
  // The count goes down to 1 to match the single range kept, so the family check is reached and
  // not a short read.
  mixed[8] = 1;
  for (int i = 25; i < 41; ++i) mixed[i] = 0x20;  // last address an IPv6 one
  // 10.255.255.255 to 10.0.0.0: the two ends swapped.
  const std::string one = Bin(Merged({"10.0.0.0/8"}));
  const std::string inverted = one.substr(0, 9) + one.substr(25, 16) + one.substr(9, 16);
  const std::vector<Case> cases = {
      {"", "EOF"},
      {std::string("\x02", 1), "version is invalid"},
      {v2, "version is invalid"},
      {std::string("\x01\0\0", 3), "unexpected EOF"},
      {std::string("\x01", 1), "EOF"},
      {Bin(IpCidrSet()), "length is invalid"},
      {zero, "length is invalid"},
      {negative, "length is invalid"},
      {good.substr(0, 9 + 32 + 5), "unexpected EOF"},
      {good.substr(0, 9 + 32 + 16), "EOF"},
      {good.substr(0, 9 + 32), "EOF"},
      {huge, "EOF"},
      {mixed, "ip range 0 mixes IPv4 and IPv6"},
      {inverted, "ip range 0 ends before it starts"},
  };
  // A source that ends between two fields gives "EOF", one that ends inside a field "unexpected
  // EOF". Five bytes of the second range cut its first address short, while sixteen complete it
  // and leave nothing for the last one.
  for (const auto& c : cases) {
    trie::MemorySource source(c.input);
    auto read = ReadIpCidrSet(source);
    ASSERT_FALSE(read.has_value()) << c.error;
    EXPECT_EQ(read.error().Message(), c.error);
  }
  // An empty set writes just the header with count 0, which the reader refuses, so it does not
  // survive a round trip.
  EXPECT_EQ(Bin(IpCidrSet()).size(), 9u);
}

TEST(IpCidrSetBinary, WriteStopsAtTheFirstSinkError) {
  class FailAfter final : public trie::ByteSink {
   public:
    explicit FailAfter(int ok) : ok_(ok) {}
    Result<void> Write(std::span<const uint8_t>) override {
      ++calls_;
      // The counter is tested before it drops: with 1, the first call passes and the second fails.
      if (ok_-- <= 0) return Fail(Error("disk full"));
      return {};
    }
    int calls_ = 0;

   private:
    int ok_;
  };
  IpCidrSet set;
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(set.AddIpCidrForString("10.0." + std::to_string(i / 2) + "." + std::to_string((i % 2) * 128) + "/32")
                    .has_value());
  }
  ASSERT_TRUE(set.Merge().has_value());
  for (int ok : {0, 1}) {
    FailAfter sink(ok);
    auto r = set.WriteBin(sink);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "disk full");
    // One call more than the allowed number means that nothing was written after the error. The
    // case ok = 1 needs WriteBin to hand over its data in at least two calls.
    EXPECT_EQ(sink.calls_, ok + 1);
  }
}

TEST(IpCidrSet, ManyPrefixesAgreeWithALinearScan) {
  // Random blocks of both families, checked address by address against the prefixes themselves.
  uint64_t seed = 12345;
  // The fixed seed gives the same sequence on every run, so a failure can be repeated. The
  // unsigned arithmetic wraps at 64 bits by design.
  auto next = [&] { return seed = seed * 6364136223846793005ull + 1442695040888963407ull; };
  std::vector<IpPrefix> prefixes;
  IpCidrSet set;
  for (int i = 0; i < 400; ++i) {
    const uint64_t r = next();
    IpPrefix p;
    if (r & 1) {
      p = {boost::asio::ip::address_v4(static_cast<uint32_t>(next() >> 32) & 0x0FFFFFFF),
           static_cast<int>(12 + (r >> 8) % 21)};
    } else {
      boost::asio::ip::address_v6::bytes_type b{};
      b[0] = 0x20;
      b[1] = static_cast<uint8_t>(next() >> 56) & 0x0F;
      b[2] = static_cast<uint8_t>(next() >> 56);
      p = {boost::asio::ip::address_v6(b), static_cast<int>(8 + (r >> 8) % 30)};
    }
    prefixes.push_back(p);
    ASSERT_TRUE(set.AddIpCidr(p).has_value());
  }
  ASSERT_TRUE(set.Merge().has_value());
  // Reads the one collected range without a merge, so neither joining nor the binary search takes
  // part in the expected answer. The block arithmetic of AddIpCidr is shared by both sides and is
  // not what this compares.
  auto inLinear = [&](const IPAddr& ip) {
    for (const auto& p : prefixes) {
      IpCidrSet one;
      (void)one.AddIpCidr(p);
      if (one.Ranges()[0].V6 == ip.is_v6() && IpKey::Of(ip).Value >= one.Ranges()[0].First &&
          IpKey::Of(ip).Value <= one.Ranges()[0].Last) {
        return true;
      }
    }
    return false;
  };
  for (int i = 0; i < 2000; ++i) {
    IPAddr ip;
    if (i & 1) {
      ip = boost::asio::ip::address_v4(static_cast<uint32_t>(next() >> 32) & 0x0FFFFFFF);
    } else {
      boost::asio::ip::address_v6::bytes_type b{};
      b[0] = 0x20;
      b[1] = static_cast<uint8_t>(next() >> 56) & 0x0F;
      b[2] = static_cast<uint8_t>(next() >> 56);
      b[3] = static_cast<uint8_t>(next() >> 56);
      ip = boost::asio::ip::address_v6(b);
    }
    ASSERT_EQ(set.IsContain(ip), inLinear(ip)) << ip.to_string();
  }
  // Merged ranges are sorted, disjoint and never touch within a family.
  const auto rr = set.Ranges();
  for (size_t i = 1; i < rr.size(); ++i) {
    if (rr[i].V6 == rr[i - 1].V6)
      EXPECT_GT(rr[i].First, rr[i - 1].Last + 1);
    else
      EXPECT_TRUE(rr[i].V6);
  }
}

}  // namespace
}  // namespace zelk::cidr
