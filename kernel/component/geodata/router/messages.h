// The records of the geo data files. The GeoSite file is one GeoSiteList (named lists of
// domain patterns), the GeoIP file one GeoIPList (named lists of address blocks), both in the
// protocol-buffer encoding:
//
//   GeoSiteList { repeated GeoSite entry = 1; }
//   GeoSite     { string country_code = 1; repeated Domain domain = 2; }
//   Domain      { Type type = 1; string value = 2; repeated Attribute attribute = 3; }
//   Attribute   { string key = 1; oneof { bool bool_value = 2; int64 int_value = 3; } }
//   GeoIPList   { repeated GeoIP entry = 1; }
//   GeoIP       { string country_code = 1; repeated CIDR cidr = 2; bool reverse_match = 3; }
//   CIDR        { bytes ip = 1; uint32 prefix = 2; }
//
// Unknown fields, and known fields written with another wire type, are skipped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kernel/common/errors/error.h"

namespace zelk::geodata::router {

// Any 32-bit value may arrive; the four below are the ones that mean something.
enum class Domain_Type : int32_t {
  Plain = 0,   // keyword
  Regex = 1,   // regular expression
  Domain = 2,  // the domain and its subdomains
  Full = 3,    // exactly the domain
};

struct Domain_Attribute {
  std::string Key;
  // Carried, not used for matching.
  std::variant<std::monostate, bool, int64_t> TypedValue;
  friend bool operator==(const Domain_Attribute&, const Domain_Attribute&) = default;
};

struct Domain {
  Domain_Type Type = Domain_Type::Plain;
  std::string Value;
  std::vector<Domain_Attribute> Attribute;
  friend bool operator==(const Domain&, const Domain&) = default;
};

struct GeoSite {
  std::string CountryCode;
  std::vector<router::Domain> Domain;
  friend bool operator==(const GeoSite&, const GeoSite&) = default;
};

struct GeoSiteList {
  std::vector<GeoSite> Entry;
};

struct CIDR {
  std::string Ip;  // 4 or 16 bytes in network order
  uint32_t Prefix = 0;
  friend bool operator==(const CIDR&, const CIDR&) = default;
};

struct GeoIP {
  std::string CountryCode;
  std::vector<router::CIDR> Cidr;
  bool ReverseMatch = false;  // decoded, never used
  friend bool operator==(const GeoIP&, const GeoIP&) = default;
};

struct GeoIPList {
  std::vector<GeoIP> Entry;
};

// Decoders of the encoded messages; malformed bytes give the wire reader's error.
Result<GeoSite> DecodeGeoSite(std::string_view bytes);
Result<GeoIP> DecodeGeoIP(std::string_view bytes);
Result<GeoSiteList> DecodeGeoSiteList(std::string_view bytes);
Result<GeoIPList> DecodeGeoIPList(std::string_view bytes);

// Decodes a whole list and keeps only its first entry whose code equals `code` ignoring case: every entry is still
// checked, so the errors are those of the full decode, without holding the other entries. Empty when no entry has the
// code.
Result<std::optional<GeoSite>> DecodeGeoSiteListEntry(std::string_view bytes, std::string_view code);
Result<std::optional<GeoIP>> DecodeGeoIPListEntry(std::string_view bytes, std::string_view code);

}  // namespace zelk::geodata::router
