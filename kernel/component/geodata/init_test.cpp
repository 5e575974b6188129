/*
 * Runs InitGeoSite, InitGeoIP and InitASN on files in a temporary home, with a local HTTP server
 * as the download source. A test builds the bytes of a data file, lets an Origin serve them,
 * points the download URL at it with SetGeoXUrl and calls the init function. The request count
 * then tells a fresh download from a file that was accepted as it stood. URLs, mode and caches are
 * shared by the whole process, so the fixture resets them around a test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kernel/api/path.h"
#include "kernel/component/geodata/geodata.h"
#include "kernel/component/geodata/router/test_geo_files.h"
#include "kernel/component/geodata/router/test_home.h"
#include "kernel/component/mmdb/mmdb.h"
#include "kernel/component/mmdb/test_writer.h"
#include "kernel/component/resource/test_http_server.h"

namespace zelk::geodata {
namespace {

using resource::testing::TestHttpServer;
using resource::testing::TestReply;
using resource::testing::TestRequest;
using resource::testing::TestRuntime;
using router::Domain;
using router::Domain_Type;
using router::GeoSite;
using router::testing::TempHome;

// The list name is all that changes between calls, so the bytes for "us", "cn" and "jp" differ and
// a comparison with ReadAll shows which body was stored.
std::string Site(const char* list) {
  return router::testing::EncodeGeoSiteList({GeoSite{list, {Domain{Domain_Type::Full, "a.test", {}}}}});
}

std::string Country() {
  mmdb::testing::Writer w("GeoLite2-Country");
  w.Insert("1.0.1.0/24", mmdb::testing::Map{{"country", mmdb::testing::Map{{"iso_code", "CN"}}}});
  return w.Bytes();
}

std::string ASN() {
  mmdb::testing::Writer w("GeoLite2-ASN");
  w.Insert("1.0.1.0/24", mmdb::testing::Map{{"autonomous_system_number", mmdb::testing::Value::Uint32(64500)}});
  return w.Bytes();
}

// Binary mode keeps the bytes exact. A file that cannot be opened reads as an empty string, which
// then fails the comparison with a real body.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Serves the given bodies in turn, the last one for every later request.
class Origin {
 public:
  Origin(TestRuntime& rt, std::vector<std::string> bodies)
      : bodies_(std::move(bodies)), server_(rt, [this](const TestRequest&) {
          // With two bodies, the first three requests get indexes 0, 1 and 1. The list must not be
          // empty, since size() - 1 would wrap around.
          const size_t i = std::min<size_t>(served_++, bodies_.size() - 1);
          return TestReply{200, "OK", {}, bodies_[i]};
        }) {}
  std::string Url() const { return server_.Url("/db"); }
  int Requests() const { return served_.load(); }

 private:
  std::vector<std::string> bodies_;
  std::atomic<int> served_{0};
  // Declared last, so it is destroyed first: its handler reads bodies_ and served_, which have to
  // outlive it.
  TestHttpServer server_;
};

// The port belonged to a server that is gone when the URL is returned, so a connection to it is
// expected to be refused.
std::string RefusedUrl(TestRuntime& rt) {
  uint16_t port;
  {
    TestHttpServer gone(rt, [](const TestRequest&) { return TestReply{}; });
    port = gone.Port();
  }
  return "http://127.0.0.1:" + std::to_string(port) + "/db";
}

class InitTest : public ::testing::Test {
 protected:
  InitTest() {
    SetLoader("memconservative");
    ClearGeoSiteCache();
    ClearGeoIPCache();
  }
  // Runs before home_ and rt_ are destroyed. The URLs are reset so that a later case does not try
  // to download from a server that has gone.
  ~InitTest() override {
    SetGeoXUrl({});
    SetGeodataMode(false);
    ClearGeoSiteCache();
    ClearGeoIPCache();
  }
  TestRuntime rt_;
  TempHome home_;
};

TEST_F(InitTest, GeoSiteIsReplacedWhenInvalidAndDownloadedWhenMissing) {
  home_.Write("GeoSite.dat", Site("us"));  // no cn list: invalid
  Origin origin(rt_, {Site("cn")});
  SetGeoXUrl({.GeoSite = origin.Url()});
  ASSERT_TRUE(InitGeoSite());
  EXPECT_TRUE(GeoSiteEnable());
  EXPECT_EQ(origin.Requests(), 1);
  EXPECT_EQ(ReadAll(home_.PathOf("GeoSite.dat")), Site("cn"));

  ASSERT_TRUE(InitGeoSite());
  EXPECT_EQ(origin.Requests(), 1) << "verified once";

  // Missing: downloaded; this one is invalid, so it is replaced by a second download, which
  // is taken as it comes.
  std::filesystem::remove(home_.PathOf("GeoSite.dat"));
  ClearGeoSiteCache();
  Origin bad(rt_, {Site("us"), Site("jp")});
  SetGeoXUrl({.GeoSite = bad.Url()});
  ASSERT_TRUE(InitGeoSite());
  EXPECT_EQ(bad.Requests(), 2);
  EXPECT_EQ(ReadAll(home_.PathOf("GeoSite.dat")), Site("jp"));

  // The caches are not cleared this time: the missing file alone has to lead to a download
  // attempt.
  std::filesystem::remove(home_.PathOf("GeoSite.dat"));
  SetGeoXUrl({.GeoSite = RefusedUrl(rt_)});
  auto failed = InitGeoSite();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with("can't download GeoSite.dat: ")) << failed.error().Message();
}

TEST_F(InitTest, GeoIPVerifiesTheDatabaseOfTheCurrentMode) {
  Origin mmdbOrigin(rt_, {Country()});
  SetGeoXUrl({.Mmdb = mmdbOrigin.Url()});
  ASSERT_TRUE(InitGeoIP());
  EXPECT_TRUE(GeoIpEnable());
  EXPECT_EQ(mmdbOrigin.Requests(), 1);
  EXPECT_TRUE(mmdb::Verify(home_.PathOf("geoip.primedb")));

  // Geodata mode verifies the data file instead; coming back verifies the MMDB again, which
  // is now damaged and is downloaded anew.
  home_.Write("GeoIP.dat",
              router::testing::EncodeGeoIPList({router::GeoIP{"CN", {router::CIDR{std::string(4, '\x01'), 8}}}}));
  SetGeodataMode(true);
  ASSERT_TRUE(InitGeoIP());
  EXPECT_EQ(mmdbOrigin.Requests(), 1);
  // Damaged while geodata mode is on, so it is the switch back that has to bring the damage to
  // light.
  home_.Write("geoip.primedb", "damaged");
  SetGeodataMode(false);
  ASSERT_TRUE(InitGeoIP());
  EXPECT_EQ(mmdbOrigin.Requests(), 2);
  EXPECT_TRUE(mmdb::Verify(home_.PathOf("geoip.primedb")));

  std::filesystem::remove(home_.PathOf("geoip.primedb"));
  SetGeoXUrl({.Mmdb = RefusedUrl(rt_)});
  auto failed = InitGeoIP();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with("can't download MMDB: ")) << failed.error().Message();
}

TEST_F(InitTest, ASNDownloadIsVerifiedAndReplaced) {
  // No file exists yet: the first body fails verification and the second request gets the real
  // database, hence two requests.
  Origin origin(rt_, {"not a database", ASN()});
  SetGeoXUrl({.ASN = origin.Url()});
  ASSERT_TRUE(InitASN());
  EXPECT_TRUE(ASNEnable());
  EXPECT_EQ(origin.Requests(), 2);
  // The download takes the spelling the process last saw of the name (an earlier case may have
  // left "asn.mmdb"): the file is the one the lookup names.
  const std::string path = api::Path().ASN();
  EXPECT_EQ(std::filesystem::path(path).parent_path(), std::filesystem::path(home_.Dir()));
  EXPECT_EQ(ReadAll(path), ASN());
  ASSERT_TRUE(InitASN());
  EXPECT_EQ(origin.Requests(), 2);

  std::filesystem::remove(path);
  SetGeoXUrl({.ASN = RefusedUrl(rt_)});
  auto failed = InitASN();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with("can't download ASN.mmdb: ")) << failed.error().Message();
}

}  // namespace
}  // namespace zelk::geodata
