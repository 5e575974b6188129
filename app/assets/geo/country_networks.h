// The country networks of a legacy country database (the distribution's GeoIP.dat and
// GeoIPv6.dat), walked network by network.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "kernel/common/errors/error.h"

namespace zelk::app::assets {

struct CountryNetwork {
  std::array<uint8_t, 16> ip{};  // IPv4 in the first 4 bytes
  bool v4 = true;
  int prefix = 0;
  std::string code;  // upper case, as the database has it ("US", "EU", "A1")

  std::string Cidr() const;  // "1.2.3.0/24", "2001:db8::/32"
};

// Every network the database assigns to a country; unassigned space is left out.
Result<std::vector<CountryNetwork>> ReadCountryNetworks(const std::string& path);

}  // namespace zelk::app::assets
