#include "app/assets/geo/country_networks.h"

#include <GeoIP.h>
#include <arpa/inet.h>

#include <cstring>

namespace zelk::app::assets {
namespace {

using U128 = unsigned __int128;

in6_addr ToBytes(U128 v) {
  in6_addr a{};
  for (int i = 15; i >= 0; --i, v >>= 8) a.s6_addr[i] = static_cast<uint8_t>(v);
  return a;
}

// Walks the address space one database network at a time: a lookup gives the country id and
// the prefix length of the network holding the address, and the walk goes on after that
// network's end.
// IPv6 blocks that embed IPv4 addresses: the IPv6 database repeats the IPv4 networks inside
// them (IPv4-compatible and -mapped under ::/8, Teredo, 6to4), which the IPv4 walk already has.
struct Block {
  U128 start;
  int prefix;
};
const Block kEmbeddedIPv4[] = {
    {0, 8},
    {U128{0x20010000} << 96, 32},
    {U128{0x2002} << 112, 16},
};

template <class Lookup>
void Walk(int bits, Lookup lookup, std::vector<CountryNetwork>& out) {
  const U128 end = bits == 128 ? ~U128{0} : (U128{1} << bits) - 1;
  for (U128 at = 0;;) {
    if (bits == 128) {
      bool skipped = false;
      for (const Block& b : kEmbeddedIPv4) {
        const U128 size = U128{1} << (128 - b.prefix);
        if (at >= b.start && at - b.start < size) {
          at = b.start + size;  // none of them ends the space
          skipped = true;
        }
      }
      if (skipped) continue;
    }
    GeoIPLookup found{};
    const int id = lookup(at, &found);
    int prefix = found.netmask;
    if (prefix < 1 || prefix > bits) prefix = bits;  // a damaged record still moves the walk on
    const U128 size = U128{1} << (bits - prefix);
    const U128 start = at & ~(size - 1);
    const char* code = id > 0 ? GeoIP_code_by_id(id) : nullptr;
    if (code && std::strcmp(code, "--") != 0) {
      CountryNetwork n;
      n.v4 = bits == 32;
      n.prefix = prefix;
      n.code = code;
      const in6_addr bytes = ToBytes(start << (128 - bits));
      std::memcpy(n.ip.data(), bytes.s6_addr, 16);
      out.push_back(std::move(n));
    }
    if (end - start < size) break;  // the last network reached the end of the space
    at = start + size;
  }
}

}  // namespace

std::string CountryNetwork::Cidr() const {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v4 ? AF_INET : AF_INET6, ip.data(), text, sizeof text);
  return std::string(text) + "/" + std::to_string(prefix);
}

Result<std::vector<CountryNetwork>> ReadCountryNetworks(const std::string& path) {
  GeoIP* db = GeoIP_open(path.c_str(), GEOIP_MEMORY_CACHE | GEOIP_SILENCE);
  if (!db) return Fail(Error("cannot open the country database " + path));
  std::vector<CountryNetwork> out;
  const int edition = GeoIP_database_edition(db);
  if (edition == GEOIP_COUNTRY_EDITION) {
    Walk(
        32, [db](U128 at, GeoIPLookup* gl) { return GeoIP_id_by_ipnum_gl(db, static_cast<unsigned long>(at), gl); },
        out);
  } else if (edition == GEOIP_COUNTRY_EDITION_V6) {
    Walk(
        128, [db](U128 at, GeoIPLookup* gl) { return GeoIP_id_by_ipnum_v6_gl(db, ToBytes(at), gl); }, out);
  } else {
    GeoIP_delete(db);
    return Fail(Error(path + " is not a country database (edition " + std::to_string(edition) + ")"));
  }
  GeoIP_delete(db);
  return out;
}

}  // namespace zelk::app::assets
