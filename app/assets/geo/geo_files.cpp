/*
 * Turns a list of country networks into the four database files. The same networks are encoded
 * twice, once as a lookup tree with shared country records and once as a list grouped by country
 * code; the site list and the ASN database do not depend on them. Each result is built whole in
 * memory and then passes through one helper that writes a temporary file and renames it.
 */
#include "app/assets/geo/geo_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>

#include "kernel/common/netio/addr.h"
#include "kernel/component/geodata/router/test_geo_files.h"
#include "kernel/component/mmdb/test_writer.h"

namespace zelk::app::assets {
namespace {

namespace mw = mmdb::testing;
namespace geo = geodata::router;

Result<void> WriteFile(const std::string& dir, const std::string& name, const std::string& bytes) {
  const std::string path = dir + "/" + name, temp = path + ".tmp";
  {
    // The inner scope closes the stream before the rename. The flush pushes out buffered bytes, so
    // a failed open or write is noticed here and the file under the final name stays untouched.
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) return Fail(Error("cannot write " + temp));
  }
  // Both names lie in the same directory, so the rename stays on one file system and replaces an
  // existing file in one step.
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    return Fail(Error("cannot rename " + temp + ": " + std::strerror(errno)));
  }
  return {};
}

geo::CIDR ToCidr(const netio::IPAddr& ip, int prefix) {
  geo::CIDR c;
  c.Prefix = static_cast<uint32_t>(prefix);
  if (ip.is_v4()) {
    const auto b = ip.to_v4().to_bytes();
    c.Ip.assign(reinterpret_cast<const char*>(b.data()), b.size());
  } else {
    const auto b = ip.to_v6().to_bytes();
    c.Ip.assign(reinterpret_cast<const char*>(b.data()), b.size());
  }
  return c;
}

std::string CountryDatabase(const std::vector<CountryNetwork>& networks) {
  mw::Writer w("Zelk-Country", 6, 28, "Country database of the application");
  std::map<std::string, uint32_t> records;  // one data record per country
  for (const auto& n : networks) {
    auto [it, added] = records.try_emplace(n.code, 0);
    // The 0 is only a placeholder until a new code gets its record. With two US networks, the
    // first adds the record and the second reuses its value, giving one record and two tree
    // entries.
    if (added) it->second = w.AddData(mw::Map{{"country", mw::Map{{"iso_code", n.code}}}});
    w.InsertData(n.Cidr(), it->second);
  }
  return w.Bytes();
}

std::string CountryList(const std::vector<CountryNetwork>& networks) {
  std::map<std::string, geo::GeoIP> byCode;
  for (const auto& n : networks) {
    auto& entry = byCode[n.code];
    entry.CountryCode = n.code;
    geo::CIDR c;
    // An IPv4 network fills only the first 4 of the 16 bytes, and the length of Ip is what tells
    // the two families apart.
    c.Ip.assign(reinterpret_cast<const char*>(n.ip.data()), n.v4 ? 4 : 16);
    c.Prefix = static_cast<uint32_t>(n.prefix);
    entry.Cidr.push_back(std::move(c));
  }
  // Kept out of the map so that it always comes last, after the countries in code order.
  geo::GeoIP reserved;
  reserved.CountryCode = "PRIVATE";
  for (const auto& r : PrivateRanges()) {
    const auto slash = r.find('/');
    reserved.Cidr.push_back(ToCidr(*netio::ParseIP(r.substr(0, slash)), std::stoi(r.substr(slash + 1))));
  }
  std::vector<geo::GeoIP> entries;
  for (auto& [code, entry] : byCode) entries.push_back(std::move(entry));
  entries.push_back(std::move(reserved));
  return geo::testing::EncodeGeoIPList(entries);
}

geo::GeoSite SuffixSite(std::string code, const std::vector<std::string>& suffixes) {
  geo::GeoSite site;
  site.CountryCode = std::move(code);
  for (const auto& s : suffixes) site.Domain.push_back({.Type = geo::Domain_Type::Domain, .Value = s});
  return site;
}

}  // namespace

const std::vector<std::string>& PrivateNames() {
  static const std::vector<std::string> names = {"localhost", "local", "localdomain", "home.arpa", "internal"};
  return names;
}

const std::vector<std::string>& PrivateRanges() {
  static const std::vector<std::string> ranges = {
      "0.0.0.0/8",      "10.0.0.0/8",   "100.64.0.0/10",  "127.0.0.0/8",        "169.254.0.0/16", "172.16.0.0/12",
      "192.0.0.0/24",   "192.0.2.0/24", "192.88.99.0/24", "192.168.0.0/16",     "198.18.0.0/15",  "198.51.100.0/24",
      "203.0.113.0/24", "224.0.0.0/4",  "240.0.0.0/4",    "255.255.255.255/32", "::/128",         "::1/128",
      "fc00::/7",       "fe80::/10",    "ff00::/8"};
  return ranges;
}

// Stops at the first failure and leaves the files already renamed in place, so an error can mean
// that only some of the four are new.
Result<void> WriteGeoAssets(const std::string& dir, const std::vector<CountryNetwork>& networks) {
  if (auto r = WriteFile(dir, "GEOIP.primedb", CountryDatabase(networks)); !r) return r;
  if (auto r = WriteFile(dir, "GEOIP.dat", CountryList(networks)); !r) return r;
  if (auto r =
          WriteFile(dir, "GEOSITE.dat",
                    geo::testing::EncodeGeoSiteList({SuffixSite("CN", {"cn"}), SuffixSite("PRIVATE", PrivateNames())}));
      !r)
    return r;
  mw::Writer asn("GeoLite2-ASN", 6, 24, "No ASN data: replaced by the first geo update");
  return WriteFile(dir, "ASN.mmdb", asn.Bytes());
}

}  // namespace zelk::app::assets
