// Encoders of the geo data records for tests and fuzz seeds: the files a test reads are made
// in the test.
#pragma once

#include <string>
#include <vector>

#include "kernel/common/protowire/test_writer.h"
#include "kernel/component/geodata/router/messages.h"

namespace zelk::geodata::router::testing {

namespace pw = protowire::testing;

inline std::string EncodeDomain(const Domain& d) {
  std::string out;
  // Plain is 0, the protocol-buffer default, and is left out; the decoder's initial value brings
  // it back.
  if (d.Type != Domain_Type::Plain) {
    pw::PutVarintField(out, 1, static_cast<uint32_t>(static_cast<int32_t>(d.Type)));
  }
  pw::PutBytesField(out, 2, d.Value);
  for (const auto& a : d.Attribute) {
    std::string attr;
    pw::PutBytesField(attr, 1, a.Key);
    // An explicit false is written as 0, so it comes back as a bool and not as an unset value. An
    // attribute without a value writes neither field.
    if (const bool* b = std::get_if<bool>(&a.TypedValue)) pw::PutVarintField(attr, 2, *b ? 1 : 0);
    if (const int64_t* i = std::get_if<int64_t>(&a.TypedValue)) {
      // A negative value goes out as its 64-bit two's complement, so -3 is written as
      // 18446744073709551613 and the decoder's cast restores it.
      pw::PutVarintField(attr, 3, static_cast<uint64_t>(*i));
    }
    pw::PutBytesField(out, 3, attr);
  }
  return out;
}

inline std::string EncodeGeoSite(const GeoSite& s) {
  std::string out;
  pw::PutBytesField(out, 1, s.CountryCode);
  for (const auto& d : s.Domain) pw::PutBytesField(out, 2, EncodeDomain(d));
  return out;
}

// Checks neither address length nor prefix, so records that a matcher would refuse can be encoded
// too.
inline std::string EncodeGeoIP(const GeoIP& g) {
  std::string out;
  pw::PutBytesField(out, 1, g.CountryCode);
  for (const auto& c : g.Cidr) {
    // Each block is encoded into its own string first, because its length is written ahead of its
    // bytes.
    std::string cidr;
    pw::PutBytesField(cidr, 1, c.Ip);
    pw::PutVarintField(cidr, 2, c.Prefix);
    pw::PutBytesField(out, 2, cidr);
  }
  if (g.ReverseMatch) pw::PutVarintField(out, 3, 1);
  return out;
}

// A list file: every entry as field 1.
inline std::string EncodeList(const std::vector<std::string>& entries) {
  std::string out;
  for (const auto& e : entries) pw::PutBytesField(out, 1, e);
  return out;
}

// Keeps the order of `sites` and any repeated codes, which the lookup of the first matching entry
// relies on.
inline std::string EncodeGeoSiteList(const std::vector<GeoSite>& sites) {
  std::vector<std::string> entries;
  for (const auto& s : sites) entries.push_back(EncodeGeoSite(s));
  return EncodeList(entries);
}

inline std::string EncodeGeoIPList(const std::vector<GeoIP>& ips) {
  std::vector<std::string> entries;
  for (const auto& g : ips) entries.push_back(EncodeGeoIP(g));
  return EncodeList(entries);
}

}  // namespace zelk::geodata::router::testing
