/*
 * Checks the database readers against small files built for the purpose. A writer turns networks
 * and records into bytes, the fixture stores them in a directory of its own, and a reader opened
 * on the path is asked for chosen addresses; the damage tests change the bytes between those two
 * steps. The last tests use the shared readers instead, which are process-wide, so their fixture
 * moves the home directory and forces a reload before the first call and again on the way out.
 */
#include "kernel/component/mmdb/mmdb.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "kernel/api/path.h"
#include "kernel/common/log/log.h"
#include "kernel/component/mmdb/test_writer.h"

namespace zelk::mmdb {
namespace {

using testing::Array;
using testing::Map;
using testing::Value;
using testing::Writer;

using Codes = std::vector<std::string>;

class MMDBTest : public ::testing::Test {
 protected:
  // The process id and the test name together keep tests that run at the same time, in one process
  // or several, out of one another's files.
  MMDBTest() {
    dir_ = std::filesystem::temp_directory_path() / ("mmdb-test-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  ~MMDBTest() override { std::filesystem::remove_all(dir_); }

  // Calls with the same name rewrite one file in place, so lookups through a reader opened on the
  // earlier contents belong before the next call.
  std::string Write(const Writer& w, const std::string& name = "db.mmdb") {
    auto path = (dir_ / name).string();
    w.WriteFile(path);
    return path;
  }
  // The temporary stream is closed at the end of its statement, so the bytes are in the file
  // before the path is returned.
  std::string WriteBytes(const std::string& bytes, const std::string& name) {
    auto path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // Fatal assertions need a void function, so a failed open is recorded with EXPECT and turned
  // into a null pointer; callers must ASSERT the result before they use it.
  std::shared_ptr<const IPReader> Country(const Writer& w) {
    auto r = IPReader::Open(Write(w));
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : nullptr;
  }

  std::filesystem::path dir_;
};

// The parse result is dereferenced unchecked: pass only valid address literals.
netio::IPAddr IP(const char* text) { return *netio::ParseIP(text); }

TEST_F(MMDBTest, MaxMindCountryCodesAreLowerCased) {
  // Every tree layout the format allows.
  for (auto [ipVersion, recordSize] : {std::pair{6, 24}, {6, 28}, {6, 32}, {4, 24}, {4, 28}}) {
    Writer w("GeoLite2-Country", ipVersion, recordSize);
    w.Insert("1.0.1.0/24", Map{{"country", Map{{"iso_code", "CN"}, {"names", Map{{"en", "China"}}}}}});
    w.Insert("8.8.8.0/24", Map{{"continent", Map{{"code", "NA"}}}});  // no country
    w.Insert("9.9.9.0/24", Map{{"country", Map{{"iso_code", ""}}}});
    // A record of the wrong type must give no codes, not an error.
    w.Insert("10.0.0.0/8", "not a map");
    if (ipVersion == 6) w.Insert("2001:db8::/32", Map{{"country", Map{{"iso_code", "JP"}}}});
    auto r = Country(w);
    ASSERT_TRUE(r);
    // Names the tree layout in any failure below, since the same expectations run for five
    // layouts.
    SCOPED_TRACE(::testing::Message() << "ip_version " << ipVersion << " record_size " << recordSize);
    EXPECT_EQ(r->Kind(), DatabaseKind::MaxMind);
    EXPECT_EQ(r->DatabaseType(), "GeoLite2-Country");
    EXPECT_EQ(r->LookupCode(IP("1.0.1.200")), Codes{"cn"});
    EXPECT_EQ(r->LookupCode(IP("1.0.2.1")), Codes{});
    EXPECT_EQ(r->LookupCode(IP("8.8.8.8")), Codes{});
    EXPECT_EQ(r->LookupCode(IP("9.9.9.9")), Codes{});
    EXPECT_EQ(r->LookupCode(IP("10.1.2.3")), Codes{});
    if (ipVersion == 6) {
      EXPECT_EQ(r->LookupCode(IP("2001:db8::1")), Codes{"jp"});
      // No network was inserted under ::ffff:0:0/96, so this answer requires the address to be
      // looked up as 1.0.1.1.
      EXPECT_EQ(r->LookupCode(IP("::ffff:1.0.1.1")), Codes{"cn"}) << "mapped IPv4";
    } else {
      EXPECT_EQ(r->LookupCode(IP("2001:db8::1")), Codes{}) << "IPv6 in an IPv4 tree";
    }
    const uint8_t raw[4] = {1, 0, 1, 9};
    EXPECT_EQ(r->LookupCode(std::span<const uint8_t>(raw)), Codes{"cn"});
    // Three bytes are neither an IPv4 nor an IPv6 address; the lookup has to give nothing instead
    // of walking with missing bits.
    EXPECT_EQ(r->LookupCode(std::span<const uint8_t>(raw, 3)), Codes{}) << "bad length";
  }
}

TEST_F(MMDBTest, SingGeoipKeepsTheStoredCase) {
  Writer w("sing-geoip");
  w.Insert("1.0.0.0/24", "cn");
  w.Insert("1.0.1.0/24", "CN");
  w.Insert("1.0.2.0/24", "");
  // The database type decides how a record is read, so a MaxMind-shaped map yields nothing here
  // although it contains a code.
  w.Insert("1.0.3.0/24", Map{{"country", Map{{"iso_code", "CN"}}}});
  auto r = Country(w);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Kind(), DatabaseKind::SingGeoip);
  EXPECT_EQ(r->LookupCode(IP("1.0.0.1")), Codes{"cn"});
  EXPECT_EQ(r->LookupCode(IP("1.0.1.1")), Codes{"CN"});
  EXPECT_EQ(r->LookupCode(IP("1.0.2.1")), Codes{});
  EXPECT_EQ(r->LookupCode(IP("1.0.3.1")), Codes{});
  EXPECT_EQ(r->LookupCode(IP("2.0.0.1")), Codes{});
}

// In a version-6 tree a later network on the way to ::/96 (an IPv6 one over it, or 0.0.0.0/0)
// replaces the IPv4 part, and the IPv4 networks inserted after it are found again.
TEST_F(MMDBTest, IPv4NetworksInsertedAfterACoveringNetworkAreFound) {
  Writer over("sing-geoip");
  over.Insert("1.0.0.0/24", "a");
  over.Insert("::/64", "wide");
  over.Insert("2.0.0.0/24", "b");
  auto r = Country(over);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->LookupCode(IP("1.0.0.1")), Codes{"wide"});
  EXPECT_EQ(r->LookupCode(IP("2.0.0.1")), Codes{"b"});
  // This address lies inside ::/64 but outside ::/96, so it shows that the record survived on the
  // halves beside the IPv4 path.
  EXPECT_EQ(r->LookupCode(IP("::1:0:0:1")), Codes{"wide"});
  EXPECT_EQ(r->LookupCode(IP("2001:db8::1")), Codes{});

  Writer all("sing-geoip");
  all.Insert("1.0.0.0/24", "a");
  all.Insert("0.0.0.0/0", "all");
  all.Insert("3.0.0.0/24", "c");
  r = Country(all);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->LookupCode(IP("1.0.0.1")), Codes{"all"});
  EXPECT_EQ(r->LookupCode(IP("3.0.0.1")), Codes{"c"});
  EXPECT_EQ(r->LookupCode(IP("9.9.9.9")), Codes{"all"});
}

TEST_F(MMDBTest, PrimeGeoipListsOrOneText) {
  Writer w("Prime-geoip0");
  w.Insert("1.0.0.0/24", Array{"cn", "private"});
  w.Insert("1.0.1.0/24", "US");
  w.Insert("1.0.2.0/24", Array{"a", Value::Uint32(5), Map{{"k", "v"}}, "b"});
  w.Insert("1.0.3.0/24", Map{{"k", "v"}});
  w.Insert("1.0.4.0/24", Array{});
  auto r = Country(w);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Kind(), DatabaseKind::PrimeGeoip0);
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(r->LookupCode(IP("1.0.0.1")), (Codes{"cn", "private"}));
  EXPECT_EQ(r->LookupCode(IP("1.0.1.1")), Codes{"US"});
  EXPECT_EQ(r->LookupCode(IP("1.0.2.1")), (Codes{"a", "b"})) << "non-text elements are skipped";
  EXPECT_EQ(r->LookupCode(IP("1.0.3.1")), Codes{});
  EXPECT_EQ(r->LookupCode(IP("1.0.4.1")), Codes{});
  EXPECT_EQ(r->LookupCode(IP("1.0.5.1")), Codes{});
}

TEST_F(MMDBTest, ASNRecordsByDatabaseType) {
  using Pair = std::pair<std::string, std::string>;
  // The second type has the GeoLite2-ASN name only inside a longer text, yet its records must be
  // read by the same fields.
  for (const char* type : {"GeoLite2-ASN", "DBIP-ASN-Lite (compat=GeoLite2-ASN)"}) {
    Writer w(type);
    w.Insert("1.0.0.0/24", Map{{"autonomous_system_number", Value::Uint32(64500)},
                               {"autonomous_system_organization", "Example Net"}});
    // The number is stored as a 16-bit type and the organisation is absent: the first must still
    // be read, the second comes back empty.
    w.Insert("1.0.1.0/24", Map{{"autonomous_system_number", Value::Uint16(13335)}});
    // 1 << 33 is 8589934592, above the 32-bit maximum of 4294967295. The number then reads as "0",
    // while the organisation is still returned.
    w.Insert("1.0.2.0/24", Map{{"autonomous_system_number", Value::Uint64(1ull << 33)},
                               {"autonomous_system_organization", "Too Big"}});
    auto r = ASNReader::Open(Write(w));
    ASSERT_TRUE(r) << r.error().Message();
    SCOPED_TRACE(type);
    EXPECT_EQ((*r)->LookupASN(IP("1.0.0.7")), (Pair{"64500", "Example Net"}));
    EXPECT_EQ((*r)->LookupASN(IP("1.0.1.7")), (Pair{"13335", ""}));
    EXPECT_EQ((*r)->LookupASN(IP("1.0.2.7")), (Pair{"0", "Too Big"}));
    EXPECT_EQ((*r)->LookupASN(IP("9.9.9.9")), (Pair{"0", ""})) << "absent address";
  }
  Writer info("ipinfo generic_asn_free.mmdb");
  info.Insert("1.0.0.0/24", Map{{"asn", "AS64501"}, {"name", "Info Net"}, {"domain", "x.test"}});
  // Shorter than the "AS" prefix that is cut from "AS64501", so no number is left to return.
  info.Insert("1.0.1.0/24", Map{{"asn", "A"}, {"name", "Short"}});
  auto r = ASNReader::Open(Write(info));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->LookupASN(IP("1.0.0.1")), (Pair{"64501", "Info Net"}));
  EXPECT_EQ((*r)->LookupASN(IP("1.0.1.1")), (Pair{"", "Short"}));
  EXPECT_EQ((*r)->LookupASN(IP("9.9.9.9")), (Pair{"", ""}));
}

TEST_F(MMDBTest, UnsupportedASNTypeWarnsOnEveryLookup) {
  Writer w("GeoLite2-City");
  // The record does hold a number; the unsupported type alone must keep it from being returned.
  w.Insert("1.0.0.0/24", Map{{"autonomous_system_number", Value::Uint32(1)}});
  auto r = ASNReader::Open(Write(w));
  ASSERT_TRUE(r);
  // Subscribed before the lookups so that their warnings reach this subscription.
  auto sub = log::Subscribe();
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ((*r)->LookupASN(IP("1.0.0.1")), (Pair{"", ""}));
  EXPECT_EQ((*r)->LookupASN(IP("1.0.0.2")), (Pair{"", ""}));
  int warnings = 0;
  // Other log lines are passed over. A missing warning ends the loop after 200 ms without an event
  // and fails the count below, so the test cannot wait forever on a quiet log.
  while (auto e = sub.ReceiveFor(std::chrono::milliseconds(200))) {
    if (e->LogLevel == log::LogLevel::Warning && e->Payload == "Unsupported ASN type: GeoLite2-City") ++warnings;
    if (warnings == 2) break;
  }
  log::UnSubscribe(sub);
  EXPECT_EQ(warnings, 2);
}

TEST_F(MMDBTest, DamagedFilesAreRefused) {
  Writer w("GeoLite2-Country");
  w.Insert("1.0.1.0/24", Map{{"country", Map{{"iso_code", "CN"}}}});
  const std::string good = w.Bytes();
  const size_t marker = good.find("\xAB\xCD\xEFMaxMind.com");
  ASSERT_NE(marker, std::string::npos);
  // Claim far more nodes than the file holds: node_count becomes a 3-byte 0xffffff.
  std::string bigTree = good;
  // The search starts at the metadata marker, and the result points just behind the key, at the
  // control byte of its value.
  const size_t count = bigTree.find("node_count", marker) + std::string("node_count").size();
  // One /24 in a version-6 tree makes 96 + 24 = 120 nodes, which fits one byte. 0xC1 is type 6 in
  // the top three bits and size 1 below; the ASSERT guards the two-byte replacement that follows.
  ASSERT_EQ(static_cast<uint8_t>(bigTree[count]), 0xC1);  // uint32 of one byte
  // 0xC3 announces three bytes, giving 16777215 nodes. At 6 bytes a node the tree would need
  // 100663290 bytes.
  bigTree.replace(count, 2, "\xC3\xff\xff\xff");
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;
  };
  // The cut of 20 bytes removes the 14-byte record_size entry, the 2-byte node count and the last
  // four letters of its key, so the marker is still found but the map behind it ends inside
  // "node_count".
  const Case cases[] = {
      {"empty", "", "MaxMind DB"},
      {"garbage", std::string(4096, 'z'), "invalid metadata"},
      {"no metadata", good.substr(0, marker), "invalid metadata"},
      {"cut metadata", good.substr(0, good.size() - 20), "bad data"},
      {"tree larger than file", bigTree, "invalid metadata"},
  };
  for (const auto& c : cases) {
    auto path = WriteBytes(c.bytes, c.name);
    auto r = IPReader::Open(path);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().Message().find(c.reason), std::string::npos) << c.name << ": " << r.error().Message();
    // rfind with position 0 can match only at the start, so this checks that the message begins
    // with the path.
    EXPECT_EQ(r.error().Message().rfind(path + ": ", 0), 0u) << r.error().Message();
    EXPECT_FALSE(Verify(path)) << c.name;
    EXPECT_FALSE(ASNReader::Open(path)) << c.name;
  }
  auto missing = IPReader::Open((dir_ / "absent.mmdb").string());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("No such file or directory"), std::string::npos)
      << missing.error().Message();
  // The undamaged bytes are accepted, which ties the refusals above to the damage.
  EXPECT_TRUE(Verify(WriteBytes(good, "good.mmdb")));
}

TEST_F(MMDBTest, CorruptTreeOrRecordsReadAsAbsent) {
  Writer w("GeoLite2-Country");
  w.Insert("1.0.1.0/24", Map{{"country", Map{{"iso_code", "CN"}}}});
  const std::string good = w.Bytes();
  const size_t marker = good.find("\xAB\xCD\xEFMaxMind.com");
  // The first match is the key in the data section; the type name in the metadata has a capital C
  // and lies behind the marker.
  const size_t record = good.find("country");
  ASSERT_LT(record, marker);
  std::string badRecord = good;
  // Starting one byte earlier also overwrites the key's control byte. The outer map still
  // announces one entry, but nothing readable follows it.
  std::fill(badRecord.begin() + static_cast<long>(record) - 1, badRecord.begin() + static_cast<long>(marker), '\xff');
  std::string badTree = good;
  // Covers 100 of the 120 nodes, at two 3-byte records each, beginning with the root, so every
  // lookup meets a bad record at its first step.
  std::fill(badTree.begin(), badTree.begin() + 6 * 100, '\xff');  // records point past the data
  for (const auto& bytes : {badRecord, badTree}) {
    auto r = IPReader::Open(WriteBytes(bytes, "bad.mmdb"));
    ASSERT_TRUE(r) << "opening reads only the metadata: " << r.error().Message();
    EXPECT_EQ((*r)->LookupCode(IP("1.0.1.1")), Codes{});
    EXPECT_EQ((*r)->LookupCode(IP("2001:db8::1")), Codes{});
  }
}

// The shared readers come from the home directory; they are process-wide, so these tests
// point the home directory at their own and reload before and after.
class InstanceTest : public MMDBTest {
 protected:
  // The initializer runs before the body, so the old home directory is saved before it is
  // replaced.
  InstanceTest() : old_home_(api::Path().HomeDir()) {
    api::Path().SetHomeDir(dir_.string());
    ReloadIP();
    ReloadASN();
  }
  // Runs before the base destructor, so the home directory is restored and the shared readers are
  // marked for reopening before the test's files are deleted.
  ~InstanceTest() override {
    api::Path().SetHomeDir(old_home_);
    ReloadIP();
    ReloadASN();
  }
  std::string old_home_;
};

TEST_F(InstanceTest, OpensOnceUntilReloaded) {
  Writer first("sing-geoip");
  first.Insert("1.0.0.0/24", "first");
  Write(first, "Country.MMDB");  // letter case of the name is ignored
  auto a = IPInstance();
  EXPECT_EQ(a->LookupCode(IP("1.0.0.1")), Codes{"first"});

  Writer second("sing-geoip");
  second.Insert("1.0.0.0/24", "second");
  // A replacement takes a new file, as an updater does, so the open reader's mapping stays.
  auto fresh = Write(second, "next.mmdb");
  std::filesystem::rename(fresh, dir_ / "Country.MMDB");
  EXPECT_EQ(IPInstance(), a) << "no reopen before a reload";
  ReloadIP();
  auto b = IPInstance();
  // The first reader is still held here, so the new one cannot have been given its address and the
  // comparison is reliable.
  EXPECT_NE(b, a);
  EXPECT_EQ(b->LookupCode(IP("1.0.0.1")), Codes{"second"});
  EXPECT_EQ(a->LookupCode(IP("1.0.0.1")), Codes{"first"}) << "the old reader stays usable";

  Writer asn("GeoLite2-ASN");
  asn.Insert("1.0.0.0/24", Map{{"autonomous_system_number", Value::Uint32(7)}});
  Write(asn, "asn.mmdb");
  EXPECT_EQ(ASNInstance()->LookupASN(IP("1.0.0.1")).first, "7");
  EXPECT_EQ(ASNInstance(), ASNInstance());
}

TEST_F(InstanceTest, ConcurrentFirstCallsShareOneOpen) {
  Writer w("Prime-geoip0");
  w.Insert("1.0.0.0/24", Array{"cn"});
  Write(w, "geoip.primedb");
  // Sized before the threads start: the slots never move, and each thread writes only its own.
  std::vector<std::shared_ptr<const IPReader>> got(8);
  std::vector<std::thread> threads;
  for (auto& slot : got) threads.emplace_back([&slot] { slot = IPInstance(); });
  for (auto& t : threads) t.join();
  for (const auto& r : got) EXPECT_EQ(r, got[0]);
}

TEST_F(InstanceTest, UnreadableDatabaseEndsTheProcess) {
  // Both files carry names that the home directory search accepts, so they are found and the
  // failure comes from opening them.
  WriteBytes("not a database", "geoip.db");
  WriteBytes("", "ASN.mmdb");
  // The fatal line goes to standard output; the child sends it to standard error for matching.
  EXPECT_EXIT(
      {
        ::dup2(2, 1);
        IPInstance();
      },
      ::testing::ExitedWithCode(1), "Can't load MMDB: .*geoip.db: ");
  // The exit happens in a child process, so the test goes on after the first one and can check the
  // second reader too.
  EXPECT_EXIT(
      {
        ::dup2(2, 1);
        ASNInstance();
      },
      ::testing::ExitedWithCode(1), "Can't load ASN: .*ASN.mmdb: ");
}

}  // namespace
}  // namespace zelk::mmdb
