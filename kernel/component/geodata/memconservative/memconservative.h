// The memory-conservative geo data loader, the default: it scans the file for the one list it
// needs (decode.h) and decodes only that entry, falling back to a whole-file decode when the
// file does not have the expected layout. A fresh loader, caches included, serves one load.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/common/errors/error.h"
#include "kernel/component/geodata/router/loader.h"
#include "kernel/component/geodata/router/messages.h"

namespace zelk::geodata::memconservative {

// The loader's name in the facade's registry.
inline constexpr std::string_view kLoaderName = "memconservative";

// Decoded entries by "<path>:<code>" in lower case.
class GeoIPCache {
 public:
  bool Has(const std::string& key) const;
  const router::GeoIP* Get(const std::string& key) const;
  void Set(const std::string& key, router::GeoIP entry);
  void Clear() { entries_.clear(); }
  // The entry of the code in the file (joined to the home directory); "country code <code>
  // not found in <file>" when there is none.
  Result<router::GeoIP*> Unmarshal(std::string_view filename, std::string_view code);

 private:
  std::map<std::string, router::GeoIP, std::less<>> entries_;
};

class GeoSiteCache {
 public:
  bool Has(const std::string& key) const;
  const router::GeoSite* Get(const std::string& key) const;
  void Set(const std::string& key, router::GeoSite entry);
  void Clear() { entries_.clear(); }
  // As GeoIPCache::Unmarshal, with "list <name> not found in <file>".
  Result<router::GeoSite*> Unmarshal(std::string_view filename, std::string_view code);

 private:
  std::map<std::string, router::GeoSite, std::less<>> entries_;
};

class memConservativeLoader final : public router::LoaderImplementation {
 public:
  // Failures read "failed to decode geodata file: <file>, base error: <reason>". The decoded
  // entry leaves the cache with the returned list, so no file data outlive the load.
  Result<std::vector<router::Domain>> LoadSiteByPath(std::string_view filename, std::string_view list) override;
  // Always "memConservative do not support LoadSiteByBytes".
  Result<std::vector<router::Domain>> LoadSiteByBytes(std::string_view bytes, std::string_view list) override;
  Result<std::vector<router::CIDR>> LoadIPByPath(std::string_view filename, std::string_view code) override;
  // Always "memConservative do not support LoadIPByBytes".
  Result<std::vector<router::CIDR>> LoadIPByBytes(std::string_view bytes, std::string_view code) override;

 private:
  GeoIPCache geoipcache_;
  GeoSiteCache geositecache_;
};

std::unique_ptr<router::LoaderImplementation> newMemConservativeLoader();

}  // namespace zelk::geodata::memconservative
