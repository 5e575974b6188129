/*
 * Builds the assets in temporary directories and reads them back through the core's own readers,
 * so writer and reader are checked against each other. Small hand-made networks give exact
 * expected answers, while the distribution's databases, where installed, exercise the full walk
 * from reading to lookup. Bad input and a missing directory must come back as errors.
 */
#include "app/assets/geo/geo_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "kernel/api/path.h"
#include "kernel/common/netio/addr.h"
#include "kernel/component/geodata/geodata.h"
#include "kernel/component/geodata/router/messages.h"
#include "kernel/component/geodata/router/test_home.h"
#include "kernel/component/mmdb/mmdb.h"

namespace zelk::app::assets {
namespace {

namespace fs = std::filesystem;

CountryNetwork Net(const std::string& cidr, const std::string& code) {
  const auto slash = cidr.find('/');
  const auto ip = *netio::ParseIP(cidr.substr(0, slash));
  CountryNetwork n;
  n.v4 = ip.is_v4();
  n.prefix = std::stoi(cidr.substr(slash + 1));
  n.code = code;
  if (n.v4) {
    const auto b = ip.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), n.ip.begin());
  } else {
    n.ip = ip.to_v6().to_bytes();
  }
  return n;
}

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class GeoAssets : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time out of each other's
    // directories.
    dir_ = fs::temp_directory_path() / ("geo_assets_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(GeoAssets, FilesOpenInTheCoresReadersAndAnswer) {
  const std::vector<CountryNetwork> nets = {Net("1.0.0.0/24", "AU"), Net("8.8.8.0/24", "US"),
                                            Net("2001:4860::/32", "US"), Net("1.0.1.0/24", "CN")};
  ASSERT_TRUE(WriteGeoAssets(dir_.string(), nets));
  for (const char* name : kGeoAssetNames) EXPECT_TRUE(fs::exists(dir_ / name)) << name;

  auto country = mmdb::IPReader::Open((dir_ / "GEOIP.primedb").string());
  ASSERT_TRUE(country) << country.error().Message();
  EXPECT_EQ((*country)->Kind(), mmdb::DatabaseKind::MaxMind);
  // The code was written as "US"; the reader answers in lower case.
  EXPECT_EQ((*country)->LookupCode(*netio::ParseIP("8.8.8.8")), std::vector<std::string>{"us"});
  EXPECT_EQ((*country)->LookupCode(*netio::ParseIP("1.0.1.9")), std::vector<std::string>{"cn"});
  EXPECT_EQ((*country)->LookupCode(*netio::ParseIP("2001:4860::8888")), std::vector<std::string>{"us"});
  EXPECT_TRUE((*country)->LookupCode(*netio::ParseIP("9.9.9.9")).empty());

  const std::string list = Slurp(dir_ / "GEOIP.dat");
  auto us = geodata::router::DecodeGeoIPListEntry(list, "us");
  ASSERT_TRUE(us && *us);
  // The IPv4 and the IPv6 network of US share one entry.
  EXPECT_EQ((*us)->Cidr.size(), 2u);
  auto reserved = geodata::router::DecodeGeoIPListEntry(list, "private");
  ASSERT_TRUE(reserved && *reserved);
  EXPECT_EQ((*reserved)->Cidr.size(), PrivateRanges().size());
  EXPECT_EQ((*reserved)->Cidr[1].Ip, std::string("\x0a\x00\x00\x00", 4));
  EXPECT_EQ((*reserved)->Cidr[1].Prefix, 8u);

  auto sites = geodata::router::DecodeGeoSiteList(Slurp(dir_ / "GEOSITE.dat"));
  ASSERT_TRUE(sites);
  // The order is fixed by the writer: CN first, then PRIVATE.
  ASSERT_EQ(sites->Entry.size(), 2u);
  EXPECT_EQ(sites->Entry[0].CountryCode, "CN");
  EXPECT_EQ(sites->Entry[0].Domain.at(0).Value, "cn");
  EXPECT_EQ(sites->Entry[1].Domain.size(), PrivateNames().size());

  auto asn = mmdb::ASNReader::Open((dir_ / "ASN.mmdb").string());
  ASSERT_TRUE(asn) << asn.error().Message();
  // An empty database still opens, and a lookup in it yields the number "0" with an empty name.
  EXPECT_EQ((*asn)->LookupASN(*netio::ParseIP("8.8.8.8")), (std::pair<std::string, std::string>{"0", ""}));
}

// The core's own checks of its home directory accept the shipped files as they are.
TEST(GeoAssetsInCoreHome, PassTheCoresVerification) {
  geodata::router::testing::TempHome home;
  ASSERT_TRUE(WriteGeoAssets(home.Dir(), {Net("1.0.1.0/24", "CN"), Net("8.8.8.0/24", "US")}));
  const std::string site = api::Path().GeoSite(), ip = api::Path().GeoIP();
  // Makes sure the core's paths point into the temporary home, so that the checks below judge the
  // files just written.
  EXPECT_EQ(site, home.PathOf("GEOSITE.dat"));
  EXPECT_EQ(ip, home.PathOf("GEOIP.dat"));
  EXPECT_TRUE(geodata::Verify(api::Path().GeositeName()));
  EXPECT_TRUE(geodata::Verify(api::Path().GeoipName()));
  EXPECT_EQ(api::Path().MMDB(), home.PathOf("GEOIP.primedb"));
  EXPECT_TRUE(mmdb::Verify(api::Path().MMDB()));
  EXPECT_TRUE(mmdb::Verify(api::Path().ASN()));
}

// The distribution's databases, walked whole: the networks come in address order without
// overlaps and a well-known address lands where it should.
TEST_F(GeoAssets, DistributionDatabasesWalkInOrder) {
  for (const char* path : {"/usr/share/GeoIP/GeoIP.dat", "/usr/share/GeoIP/GeoIPv6.dat"}) {
    SCOPED_TRACE(path);
    // The skip leaves the whole test, not just this round of the loop, so the part after the loop
    // can count on both files being there.
    if (!fs::exists(path)) GTEST_SKIP() << "geoip-database is not installed";
    auto nets = ReadCountryNetworks(path);
    ASSERT_TRUE(nets) << nets.error().Message();
    ASSERT_GT(nets->size(), 1000u);
    for (size_t i = 1; i < nets->size(); ++i) {
      const auto& a = (*nets)[i - 1];
      const auto& b = (*nets)[i];
      // One database holds one address family, so the flag must not change along the walk.
      ASSERT_EQ(a.v4, b.v4);
      ASSERT_LT(a.ip, b.ip) << a.Cidr() << " then " << b.Cidr();
    }
  }
  auto v4 = ReadCountryNetworks("/usr/share/GeoIP/GeoIP.dat");
  ASSERT_TRUE(WriteGeoAssets(dir_.string(), *v4));
  auto country = mmdb::IPReader::Open((dir_ / "GEOIP.primedb").string());
  ASSERT_TRUE(country);
  EXPECT_EQ((*country)->LookupCode(*netio::ParseIP("8.8.8.8")), std::vector<std::string>{"us"});
  // The reserved ranges go only into GEOIP.dat, so a private address finds no country here.
  EXPECT_TRUE((*country)->LookupCode(*netio::ParseIP("10.1.2.3")).empty());
}

TEST_F(GeoAssets, NotACountryDatabaseIsAnError) {
  // The unnamed stream is destroyed at the end of this statement, which puts the text on disk
  // before the file is read.
  std::ofstream(dir_ / "junk.dat") << "not a database";
  auto r = ReadCountryNetworks((dir_ / "junk.dat").string());
  EXPECT_FALSE(r);
  EXPECT_FALSE(ReadCountryNetworks((dir_ / "missing.dat").string()));
  // The directory is not created on demand: the temporary file cannot be opened there, and the
  // first write reports it. The empty network list is not the cause.
  EXPECT_FALSE(WriteGeoAssets((dir_ / "no" / "such" / "dir").string(), {}));
}

}  // namespace
}  // namespace zelk::app::assets
