// The four geo databases the core needs in its home directory, as the application ships them:
// the country database in both forms (GEOIP.primedb, a MaxMind DB; GEOIP.dat, a GeoIP list that
// also names the reserved ranges "PRIVATE"), the site list (GEOSITE.dat) and the ASN database
// (ASN.mmdb). The distribution has no site lists and no ASN data: the site list holds only what
// needs no outside data (the country's top-level domain under "CN", the special-use local names
// under "PRIVATE"), and the ASN database is valid and empty, until the first geo update
// replaces them.
#pragma once

#include <string>
#include <vector>

#include "app/assets/geo/country_networks.h"
#include "kernel/common/errors/error.h"

namespace zelk::app::assets {

inline constexpr const char* kGeoAssetNames[] = {"GEOIP.primedb", "GEOIP.dat", "GEOSITE.dat", "ASN.mmdb"};

// The reserved and special-purpose ranges that GEOIP.dat lists under "PRIVATE".
const std::vector<std::string>& PrivateRanges();

// The special-use local names that GEOSITE.dat lists under "PRIVATE" (each with its subdomains).
const std::vector<std::string>& PrivateNames();

// Writes the four files into dir (which must exist), each through a temporary name.
Result<void> WriteGeoAssets(const std::string& dir, const std::vector<CountryNetwork>& networks);

}  // namespace zelk::app::assets
