/*
 * Checks the decoders against bytes made by the encoders of test_geo_files.h, and against
 * hand-made bytes for what those encoders do not write. Round trips compare whole records; the
 * other tests cover skipped fields, truncated input at different depths and the choice of one
 * entry by its code.
 */
#include "kernel/component/geodata/router/messages.h"

#include <gtest/gtest.h>

#include "kernel/component/geodata/router/test_geo_files.h"

namespace zelk::geodata::router {
namespace {

using namespace std::string_literals;
namespace pw = protowire::testing;

// Covers all four pattern types and the three states of an attribute value: a bool, a negative
// integer and none.
GeoSite Site() {
  return {"CN",
          {{Domain_Type::Domain, "a.test", {{"ads", true}, {"rank", int64_t{-3}}, {"bare", {}}}},
           {Domain_Type::Full, "b.test", {}},
           {Domain_Type::Plain, "kw", {}},
           {Domain_Type::Regex, "^r+$", {}}}};
}

TEST(Messages, GeoSiteRoundTrip) {
  const std::string bytes = testing::EncodeGeoSiteList({Site(), {"us", {}}});
  auto list = DecodeGeoSiteList(bytes);
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  ASSERT_EQ(list->Entry.size(), 2u);
  EXPECT_EQ(list->Entry[0], Site());
  EXPECT_EQ(list->Entry[1].CountryCode, "us");
}

TEST(Messages, GeoIPRoundTrip) {
  // ReverseMatch is true because the encoder leaves out false, which would not exercise the field.
  const GeoIP ip{"cn", {{"\x0a\x00\x00\x00"s, 8}, {std::string(16, '\x20'), 64}}, true};
  auto list = DecodeGeoIPList(testing::EncodeGeoIPList({ip}));
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  ASSERT_EQ(list->Entry.size(), 1u);
  EXPECT_EQ(list->Entry[0], ip);
}

TEST(Messages, UnknownFieldsAndWireTypesAreSkipped) {
  std::string site;
  pw::PutVarintField(site, 9, 77);  // unknown field
  pw::PutVarintField(site, 1, 5);   // country_code with the wrong wire type
  pw::PutBytesField(site, 1, "cn");
  pw::PutBytesField(site, 15, "whatever");  // unknown bytes
  std::string domain;
  pw::PutVarintField(domain, 1, 0xFFFFFFFFFFFFFFFFull);  // type -1, as a negative int32
  pw::PutBytesField(domain, 2, "x.test");
  pw::PutBytesField(site, 2, domain);
  auto s = DecodeGeoSite(site);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(s->CountryCode, "cn");
  ASSERT_EQ(s->Domain.size(), 1u);
  EXPECT_EQ(static_cast<int32_t>(s->Domain[0].Type), -1);
}

TEST(Messages, MalformedBytesFail) {
  std::string cut = testing::EncodeGeoSiteList({Site()});
  // The outer length now promises one byte more than there is.
  cut.pop_back();
  EXPECT_FALSE(DecodeGeoSiteList(cut).has_value());
  std::string inner;
  pw::PutBytesField(inner, 2, "\x08");  // a domain whose type varint is cut
  // The length around the domain is right here, so the failure must come up from the nested
  // decoder.
  EXPECT_FALSE(DecodeGeoSite(inner).has_value());
  // The entry claims 5 bytes but only 2 follow.
  EXPECT_FALSE(DecodeGeoIPList("\x0a\x05\x0a\x03").has_value());
}

TEST(Messages, ListEntryPicksTheFirstCodeIgnoringCase) {
  GeoSite first = Site();
  // Neither spelling equals the "CN" searched for, so an exact comparison would find nothing.
  first.CountryCode = "Cn";
  GeoSite second{"cN", {{Domain_Type::Full, "second.test", {}}}};
  const std::string bytes = testing::EncodeGeoSiteList({{"us", {}}, first, second});
  auto entry = DecodeGeoSiteListEntry(bytes, "CN");
  ASSERT_TRUE(entry.has_value());
  ASSERT_TRUE(entry->has_value());
  EXPECT_EQ(**entry, first);
  auto none = DecodeGeoSiteListEntry(bytes, "jp");
  // Two layers are checked: the decode succeeded, and the optional inside it is empty.
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // An error after the wanted entry still fails the whole decode.
  auto broken = DecodeGeoSiteListEntry(bytes + "\x0a\x09", "cn");
  // The added bytes announce an entry of 9 bytes and then end.
  EXPECT_FALSE(broken.has_value());
}

}  // namespace
}  // namespace zelk::geodata::router
