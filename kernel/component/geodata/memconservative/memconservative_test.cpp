/*
 * Checks the scanning loader at two levels: complete loads compared with the standard loader, and
 * Decode alone on small hand-made byte strings. Fixture lists are encoded into files in a
 * temporary home, then loaded by name. Damaged or unusual files show which failures end the load
 * and which lead to the whole-file decode, visible through the logged warning or the decoder's own
 * error text. Most loads use a new loader.
 */
#include "kernel/component/geodata/memconservative/memconservative.h"

#include <chrono>

#include <gtest/gtest.h>

#include "kernel/common/log/log.h"
#include "kernel/common/protowire/test_writer.h"
#include "kernel/component/geodata/memconservative/decode.h"
#include "kernel/component/geodata/router/test_geo_files.h"
#include "kernel/component/geodata/router/test_home.h"
#include "kernel/component/geodata/standard/standard.h"

namespace zelk::geodata::memconservative {
namespace {

using namespace std::string_literals;
using router::Domain_Type;
namespace fx = router::testing;
namespace pw = protowire::testing;

// "Cn" and "cN" are equal when case is ignored, so a lookup of "cn" must give the first of them.
const std::vector<router::GeoSite> kSites = {
    {"us", {{Domain_Type::Full, "us.test", {}}}},
    {"Cn", {{Domain_Type::Domain, "cn.test", {{"ads", true}}}, {Domain_Type::Plain, "kw", {}}}},
    {"cN", {{Domain_Type::Full, "second.test", {}}}},
    {"geolocation-!cn", {{Domain_Type::Regex, "^x+$", {}}}},
};
// Addresses are raw bytes: 4 for IPv4, and 4 + 12 = 16 for the IPv6 block.
const std::vector<router::GeoIP> kIPs = {
    {"private", {{"\x0a\x00\x00\x00"s, 8}}, false},
    {"CN", {{"\x01\x02\x03\x00"s, 24}, {"\x20\x01\x0d\xb8"s + std::string(12, '\0'), 32}}, false},
};

// A site entry whose code is not its first field: the scan cannot read it.
std::string CodeLast(const router::GeoSite& s) {
  std::string out;
  for (const auto& d : s.Domain) pw::PutBytesField(out, 2, fx::EncodeDomain(d));
  // The entry now begins with field 2, whose tag byte is 0x12 (2 << 3 | 2), where the scan
  // requires 0x0A. Protobuf allows fields in any order, so a full decode still reads it.
  pw::PutBytesField(out, 1, s.CountryCode);
  return out;
}

// Collects warnings logged while it lives.
class Warnings {
 public:
  // Must be constructed before the load under test, or the warning is logged with nobody
  // subscribed.
  Warnings() : sub_(log::Subscribe()) {}
  ~Warnings() { log::UnSubscribe(sub_); }
  bool Saw(const std::string& text) {
    // At most 40 waits of 50 ms, so about 2 s when nothing arrives. An unrelated log event also
    // uses up one turn.
    for (int i = 0; i < 40; ++i) {
      auto e = sub_.ReceiveFor(std::chrono::milliseconds(50));
      if (!e) continue;
      if (e->LogLevel == log::LogLevel::Warning && e->Payload == text) return true;
    }
    return false;
  }

 private:
  log::Subscription sub_;
};

TEST(MemConservativeLoader, AgreesWithTheStandardLoader) {
  fx::TempHome home;
  home.Write("GeoSite.dat", fx::EncodeGeoSiteList(kSites));
  home.Write("GeoIP.dat", fx::EncodeGeoIPList(kIPs));
  for (const char* code : {"us", "CN", "cn", "Geolocation-!CN"}) {
    auto mine = newMemConservativeLoader()->LoadSiteByPath("GeoSite.dat", code);
    auto theirs = standard::NewStandardLoader()->LoadSiteByPath("GeoSite.dat", code);
    ASSERT_TRUE(mine.has_value()) << mine.error().Message();
    ASSERT_TRUE(theirs.has_value());
    EXPECT_EQ(*mine, *theirs) << code;
  }
  // Agreement alone would also hold if both loaders picked the wrong entry; this pins the result
  // to the first of the two matching lists.
  EXPECT_EQ(*newMemConservativeLoader()->LoadSiteByPath("GeoSite.dat", "cn"), kSites[1].Domain);
  for (const char* code : {"private", "cn"}) {
    auto mine = newMemConservativeLoader()->LoadIPByPath("GeoIP.dat", code);
    auto theirs = standard::NewStandardLoader()->LoadIPByPath("GeoIP.dat", code);
    ASSERT_TRUE(mine.has_value()) << mine.error().Message();
    ASSERT_TRUE(theirs.has_value());
    EXPECT_EQ(*mine, *theirs) << code;
  }
}

TEST(MemConservativeLoader, Failures) {
  fx::TempHome home;
  home.Write("GeoSite.dat", fx::EncodeGeoSiteList(kSites));
  home.Write("GeoIP.dat", fx::EncodeGeoIPList(kIPs));
  auto loader = newMemConservativeLoader();
  // The scan steps over all four entries and meets the end of the file at the next tag, which is
  // "code not found" and not a layout error.
  auto list = loader->LoadSiteByPath("GeoSite.dat", "jp");
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().Message(),
            "failed to decode geodata file: GeoSite.dat, base error: list jp not found in GeoSite.dat");
  auto country = loader->LoadIPByPath("GeoIP.dat", "JP");
  ASSERT_FALSE(country.has_value());
  EXPECT_EQ(country.error().Message(),
            "failed to decode geodata file: GeoIP.dat, base error: country code JP not found in GeoIP.dat");
  // The outer text has the name as passed in, the inner one the path resolved against the home
  // directory.
  auto missing = loader->LoadSiteByPath("nothere.dat", "cn");
  ASSERT_FALSE(missing.has_value());
  const std::string path = home.PathOf("nothere.dat");
  EXPECT_EQ(missing.error().Message(), "failed to decode geodata file: nothere.dat, base error: failed to open file: " +
                                           path + ", base error: open " + path + ": No such file or directory");
  // The by-bytes calls fail at once, without the "failed to decode geodata file" prefix.
  auto bytes = loader->LoadSiteByBytes(fx::EncodeGeoSiteList(kSites), "cn");
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().Message(), "memConservative do not support LoadSiteByBytes");
  auto ipBytes = loader->LoadIPByBytes(fx::EncodeGeoIPList(kIPs), "cn");
  ASSERT_FALSE(ipBytes.has_value());
  EXPECT_EQ(ipBytes.error().Message(), "memConservative do not support LoadIPByBytes");
}

TEST(MemConservativeLoader, OtherLayoutsGoThroughTheWholeFileDecode) {
  fx::TempHome home;
  // The first entry starts with a domain, not with its code.
  home.Write("GeoSite.dat", fx::EncodeList({CodeLast(kSites[0]), fx::EncodeGeoSite(kSites[1])}));
  Warnings warnings;
  // The wanted entry is well formed, but the scan already stops at the code tag of the entry
  // before it, so only the fallback can reach it.
  auto cn = newMemConservativeLoader()->LoadSiteByPath("GeoSite.dat", "cn");
  ASSERT_TRUE(cn.has_value()) << cn.error().Message();
  EXPECT_EQ(*cn, kSites[1].Domain);
  EXPECT_TRUE(warnings.Saw("failed to decode geosite file: GeoSite.dat, fallback to the original ReadFile method"));
  // The fallback finds no such list either, and the message is the same as after a scan that ran
  // to the end.
  auto jp = newMemConservativeLoader()->LoadSiteByPath("GeoSite.dat", "jp");
  ASSERT_FALSE(jp.has_value());
  EXPECT_EQ(jp.error().Message(),
            "failed to decode geodata file: GeoSite.dat, base error: list jp not found in GeoSite.dat");

  home.Write("GeoIP.dat", "\x12\x00"s + fx::EncodeGeoIPList(kIPs));  // an unknown field first
  // The first byte is 0x12 and not 0x0A, so the scan gives up at once; the full decode skips the
  // unknown field and goes on to the entries.
  auto ip = newMemConservativeLoader()->LoadIPByPath("GeoIP.dat", "cn");
  ASSERT_TRUE(ip.has_value()) << ip.error().Message();
  EXPECT_EQ(*ip, kIPs[1].Cidr);
  EXPECT_TRUE(warnings.Saw("failed to decode geoip file: GeoIP.dat, fallback to the original ReadFile method"));
}

TEST(MemConservativeLoader, CutFiles) {
  fx::TempHome home;
  const std::string whole = fx::EncodeGeoSiteList(kSites);
  // The size of a list holding just the first entry is also the offset of the second entry's tag
  // in the whole file.
  const size_t cnStart = fx::EncodeGeoSiteList({kSites[0]}).size();
  // Cut inside the first entry's content, before the wanted one: the scan steps past the end.
  home.Write("before.dat", whole.substr(0, cnStart - 2));
  // The code "us" is still readable and does not match, so the scan moves to cnStart, two bytes
  // past the end. That counts as the end of the list, so no fallback takes place.
  auto before = newMemConservativeLoader()->LoadSiteByPath("before.dat", "cn");
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error().Message(),
            "failed to decode geodata file: before.dat, base error: list cn not found in before.dat");
  // Cut inside the wanted entry: the fallback's decoder error.
  home.Write("inside.dat", whole.substr(0, cnStart + 12));
  // Tag and length take 2 of the 12 bytes, which leaves 10 for an entry that states more. The
  // short read is a layout error, and the whole-file decode then fails on the same cut.
  auto inside = newMemConservativeLoader()->LoadSiteByPath("inside.dat", "cn");
  ASSERT_FALSE(inside.has_value());
  EXPECT_TRUE(inside.error().Message().starts_with("failed to decode geodata file: inside.dat, base error: protobuf: "))
      << inside.error().Message();
  // An entry that claims far more bytes than the file holds is not read into memory.
  std::string forged =
      "\x0a\xff\xff\xff\xff\xff\xff\xff\xff\x7f\x0a\x02"
      "cn"s;
  home.Write("forged.dat", forged);
  // The length is eight 0xFF bytes and 0x7F, which is 63 one bits or 2^63 - 1. The code matches,
  // but only 4 of the 14 bytes lie after the length, so ReadExact refuses before it allocates.
  auto huge = newMemConservativeLoader()->LoadSiteByPath("forged.dat", "cn");
  ASSERT_FALSE(huge.has_value());
  EXPECT_TRUE(huge.error().Message().starts_with("failed to decode geodata file: forged.dat, base error: protobuf: "))
      << huge.error().Message();
}

TEST(Decode, ScanOutcomes) {
  fx::TempHome home;
  struct Case {
    std::string bytes;
    std::string code;
    std::string result;  // the entry's bytes, or the error
    bool ok;
  };
  // These are bare entries; EncodeList adds tag and length around them. Decode strips both again,
  // so its result must equal these bytes.
  const std::string us = fx::EncodeGeoSite(kSites[0]);
  const std::string cn = fx::EncodeGeoSite(kSites[1]);
  const std::string file = fx::EncodeList({us, cn});
  // On the two varint cases: eleven 0x80 bytes and 0x01 make 12 bytes, more than the ten a 64-bit
  // varint can take. Nine 0xFF bytes already fill 63 bits, so a tenth byte of 0x02 would set bit
  // 64 and overflow. A varint cut off after 0x80 simply meets the end of the file, which reads as
  // "code not found".
  const std::vector<Case> cases = {
      {file, "CN", cn, true},
      {file, "us", us, true},
      {file, "jp", "code not found", false},
      {"", "cn", "code not found", false},
      {"\x12\x00"s, "cn", "invalid geodata file", false},
      {"\x0a\x04\x12\x00"s, "cn", "invalid geodata file", false},
      {"\x0a" + std::string(11, '\x80') + "\x01", "cn", "invalid geodata varint length", false},
      {"\x0a" + std::string(9, '\xff') + "\x02", "cn", "invalid geodata varint length", false},
      {"\x0a\x80", "cn", "code not found", false},
      {"\x0a\x08\x0a\x05"
       "ab",
       "cn", "failed to read expected length of bytes", false},
      {"\x0a\x08\x0a\x02"
       "cn\x12",
       "cn", "failed to read expected length of bytes", false},
      {"\x0a\x04\x0a\x02"
       "us",
       "cn", "code not found", false},
      // An entry shorter than its own code: the next entry starts where its length says.
      {"\x0a\x00\x0a\x02"
       "cn"s,
       "cn", "", true},
  };
  // Traces of the short cases: with "cn\x12" the code matches, but 5 bytes remain of the stated 8,
  // hence the length error. With "us" the next entry would start at 2 + 4 = 6, the file's size, so
  // the list ends there. With a stated length of 0 the code is still read and matches, and reading
  // 0 bytes succeeds with an empty entry.
  for (const auto& c : cases) {
    home.Write("scan.dat", c.bytes);
    auto r = Decode(home.PathOf("scan.dat"), c.code);
    ASSERT_EQ(r.has_value(), c.ok) << c.result << (r ? "" : r.error().Message());
    EXPECT_EQ(r ? *r : r.error().Message(), c.result);
  }
  auto missing = Decode(home.PathOf("none.dat"), "cn");
  ASSERT_FALSE(missing.has_value());
  // An open failure must not count as a layout error, or the loader would go on to the whole-file
  // read of a path it could not open.
  EXPECT_FALSE(IsLayoutError(missing.error()));
  EXPECT_TRUE(IsLayoutError(Error("invalid geodata file")));
}

}  // namespace
}  // namespace zelk::geodata::memconservative
