/*
 * Checks the standard loader through its interface, with small lists encoded by the test helpers.
 * Path tests write the files into a temporary home and pass bare names, so name resolution is
 * covered as well; byte tests need no files. ASSERT checks stop a test before it reads a value or
 * error that is not there.
 */
#include "kernel/component/geodata/standard/standard.h"

#include <gtest/gtest.h>

#include "kernel/component/geodata/router/test_geo_files.h"
#include "kernel/component/geodata/router/test_home.h"

namespace zelk::geodata::standard {
namespace {

using namespace std::string_literals;
using router::CIDR;
using router::Domain;
using router::Domain_Type;
namespace fx = router::testing;

// Cn and cN are equal when case is ignored but hold different domains, so a load shows which entry
// was picked.
const std::vector<router::GeoSite> kSites = {
    {"us", {{Domain_Type::Full, "us.test", {}}}},
    {"Cn", {{Domain_Type::Domain, "cn.test", {}}, {Domain_Type::Plain, "kw", {}}}},
    {"cN", {{Domain_Type::Full, "second.test", {}}}},
};
const std::vector<router::GeoIP> kIPs = {
    {"CN", {{"\x01\x02\x03\x00"s, 24}}, false},
    {"private", {{"\x0a\x00\x00\x00"s, 8}}, true},
};

TEST(StandardLoader, LoadsListsByNameIgnoringCase) {
  fx::TempHome home;
  home.Write("GeoSite.dat", fx::EncodeGeoSiteList(kSites));
  home.Write("GeoIP.dat", fx::EncodeGeoIPList(kIPs));
  auto loader = NewStandardLoader();
  auto cn = loader->LoadSiteByPath("GeoSite.dat", "CN");
  ASSERT_TRUE(cn.has_value()) << cn.error().Message();
  EXPECT_EQ(*cn, kSites[1].Domain);  // the first of the equal codes
  auto ip = loader->LoadIPByPath("GeoIP.dat", "cn");
  ASSERT_TRUE(ip.has_value()) << ip.error().Message();
  EXPECT_EQ(*ip, kIPs[0].Cidr);
  // An absolute path is read as it is.
  auto abs = loader->LoadIPByPath(home.PathOf("GeoIP.dat"), "PRIVATE");
  ASSERT_TRUE(abs.has_value());
  EXPECT_EQ(*abs, kIPs[1].Cidr);
}

TEST(StandardLoader, LoadsFromBytes) {
  auto loader = NewStandardLoader();
  auto us = loader->LoadSiteByBytes(fx::EncodeGeoSiteList(kSites), "us");
  ASSERT_TRUE(us.has_value());
  EXPECT_EQ(*us, kSites[0].Domain);
  auto ip = loader->LoadIPByBytes(fx::EncodeGeoIPList(kIPs), "private");
  ASSERT_TRUE(ip.has_value());
  EXPECT_EQ(*ip, kIPs[1].Cidr);
}

TEST(StandardLoader, Failures) {
  fx::TempHome home;
  home.Write("GeoSite.dat", fx::EncodeGeoSiteList(kSites));
  home.Write("GeoIP.dat", fx::EncodeGeoIPList(kIPs));
  auto loader = NewStandardLoader();
  auto list = loader->LoadSiteByPath("GeoSite.dat", "jp");
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().Message(), "list jp not found");
  auto country = loader->LoadIPByPath("GeoIP.dat", "JP");
  ASSERT_FALSE(country.has_value());
  // JP stays in capitals: the message repeats the code as asked for, though the comparison ignores
  // case.
  EXPECT_EQ(country.error().Message(), "country JP not found");
  auto missing = loader->LoadSiteByPath("nothere.dat", "cn");
  ASSERT_FALSE(missing.has_value());
  // The bare name comes from the loader's wrapper, the full path from the failed open.
  EXPECT_EQ(missing.error().Message(), "failed to open file: nothere.dat, base error: open " +
                                           home.PathOf("nothere.dat") + ": No such file or directory");
  // A decoder error comes back unchanged.
  std::string cut = fx::EncodeGeoIPList(kIPs);
  // Only the last byte is dropped and cn is the first entry, yet the load has to fail.
  cut.pop_back();
  auto broken = loader->LoadIPByBytes(cut, "cn");
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().Message().starts_with("protobuf: ")) << broken.error().Message();
}

}  // namespace
}  // namespace zelk::geodata::standard
