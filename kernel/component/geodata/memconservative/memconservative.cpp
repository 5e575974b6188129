/*
 * Loads one list or country from a geo data file by scanning for its entry, and reads the whole
 * file only if the scan meets a layout it cannot follow. The loader calls its cache's Unmarshal,
 * which hands over to one template shared by both caches; SiteKind and IPKind supply the decoders
 * and message words. The result is a pointer into the cache, so the loader moves the data out
 * before it clears the cache. Nothing here takes a lock, so one loader must not be used from
 * several threads at once.
 */
#include "kernel/component/geodata/memconservative/memconservative.h"

#include "kernel/api/path.h"
#include "kernel/common/log/log.h"
#include "kernel/common/structure/scalar.h"
#include "kernel/component/geodata/memconservative/decode.h"
#include "kernel/component/geodata/standard/standard.h"
#include "kernel/component/trie/domain.h"

namespace zelk::geodata::memconservative {
namespace {

// What differs between the two caches.
struct SiteKind {
  using Entry = router::GeoSite;
  static constexpr std::string_view kNotFound = "list";
  static constexpr std::string_view kWarning = "geosite";
  static Result<Entry> DecodeOne(std::string_view b) { return router::DecodeGeoSite(b); }
  static Result<std::optional<Entry>> DecodeFrom(std::string_view b, std::string_view code) {
    return router::DecodeGeoSiteListEntry(b, code);
  }
  // An entry with neither code nor domains counts as absent: Has says false and Unmarshal decodes
  // it again.
  static bool Empty(const Entry& e) { return e.CountryCode.empty() && e.Domain.empty(); }
};

struct IPKind {
  using Entry = router::GeoIP;
  static constexpr std::string_view kNotFound = "country code";
  static constexpr std::string_view kWarning = "geoip";
  static Result<Entry> DecodeOne(std::string_view b) { return router::DecodeGeoIP(b); }
  static Result<std::optional<Entry>> DecodeFrom(std::string_view b, std::string_view code) {
    return router::DecodeGeoIPListEntry(b, code);
  }
  static bool Empty(const Entry& e) { return e.CountryCode.empty() && e.Cidr.empty(); }
};

// The pointer refers into the map: inserting other keys leaves it valid, Clear does not.
template <class Kind>
const typename Kind::Entry* Lookup(const std::map<std::string, typename Kind::Entry, std::less<>>& m,
                                   const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

// Tries the cache, then the scan, then the whole-file decode. An entry is stored only after it has
// been decoded, so a failure leaves the cache as it was.
template <class Kind>
Result<typename Kind::Entry*> Unmarshal(std::map<std::string, typename Kind::Entry, std::less<>>& entries,
                                        std::string_view filename, std::string_view code) {
  const std::string path = api::Path().Resolve(filename);
  // For a file resolved to "/h/GeoSite.dat" and the code "CN" the key is "/h/geosite.dat:cn", so
  // "cn" and "Cn" share one slot.
  const std::string key = trie::ToLowerUnicode(path + ":" + std::string(code));
  if (auto it = entries.find(key); it != entries.end() && !Kind::Empty(it->second)) {
    return &it->second;
  }

  auto notFound = [&] { return Failf("{} {}{}{}", Kind::kNotFound, code, " not found in ", filename); };
  auto bytes = Decode(path, code);
  if (bytes) {
    auto entry = Kind::DecodeOne(*bytes);
    // No fallback here: the scan found the entry, and it is the entry's own content that does not
    // decode.
    if (!entry) return Fail(entry.error());
    auto& slot = entries[key] = std::move(*entry);
    return &slot;
  }
  // Reaching the end without a match is a final answer, so the costly whole-file read is skipped.
  if (bytes.error().Message() == kCodeNotFound) return notFound();
  // What is left besides layout errors is a file that could not be opened; its message already
  // names the path and the reason.
  if (!IsLayoutError(bytes.error())) return Fail(bytes.error());

  log::Warnln("failed to decode {} file: {}{}", Kind::kWarning, filename, ", fallback to the original ReadFile method");
  auto whole = standard::ReadFile(path);
  if (!whole) return Fail(whole.error());
  auto found = Kind::DecodeFrom(*whole, code);
  // Two different outcomes: an error means the file does not decode, an empty optional means it
  // has no such code.
  if (!found) return Fail(found.error());
  if (!*found) return notFound();
  auto& slot = entries[key] = std::move(**found);
  return &slot;
}

// Puts the file name as the caller gave it, not the resolved path, in front of the reason. A
// success passes through unchanged.
template <class T>
Result<T> Wrapped(std::string_view filename, Result<T> r) {
  if (!r) {
    return Failf("failed to decode geodata file: {}, base error: {}", filename, r.error().Message());
  }
  return r;
}

}  // namespace

// Has, Get and Set use the key as given, so it must already be in the lower-case "<path>:<code>"
// form that Unmarshal stores.
bool GeoIPCache::Has(const std::string& key) const {
  const auto* e = Get(key);
  return e != nullptr && !IPKind::Empty(*e);
}
const router::GeoIP* GeoIPCache::Get(const std::string& key) const { return Lookup<IPKind>(entries_, key); }
void GeoIPCache::Set(const std::string& key, router::GeoIP entry) { entries_[key] = std::move(entry); }
Result<router::GeoIP*> GeoIPCache::Unmarshal(std::string_view filename, std::string_view code) {
  return memconservative::Unmarshal<IPKind>(entries_, filename, code);
}

bool GeoSiteCache::Has(const std::string& key) const {
  const auto* e = Get(key);
  return e != nullptr && !SiteKind::Empty(*e);
}
const router::GeoSite* GeoSiteCache::Get(const std::string& key) const { return Lookup<SiteKind>(entries_, key); }
void GeoSiteCache::Set(const std::string& key, router::GeoSite entry) { entries_[key] = std::move(entry); }
Result<router::GeoSite*> GeoSiteCache::Unmarshal(std::string_view filename, std::string_view code) {
  return memconservative::Unmarshal<SiteKind>(entries_, filename, code);
}

Result<std::vector<router::Domain>> memConservativeLoader::LoadSiteByPath(std::string_view filename,
                                                                          std::string_view list) {
  auto entry = geositecache_.Unmarshal(filename, list);
  if (!entry) return Wrapped<std::vector<router::Domain>>(filename, Fail(entry.error()));
  // The move has to come before Clear, which destroys the entry that the pointer refers to.
  std::vector<router::Domain> domains = std::move((*entry)->Domain);
  geositecache_.Clear();
  return domains;
}

Result<std::vector<router::Domain>> memConservativeLoader::LoadSiteByBytes(std::string_view, std::string_view) {
  return Fail(Error("memConservative do not support LoadSiteByBytes"));
}

Result<std::vector<router::CIDR>> memConservativeLoader::LoadIPByPath(std::string_view filename,
                                                                      std::string_view code) {
  auto entry = geoipcache_.Unmarshal(filename, code);
  if (!entry) return Wrapped<std::vector<router::CIDR>>(filename, Fail(entry.error()));
  // Same order as in LoadSiteByPath: take the blocks out first, then drop the entry.
  std::vector<router::CIDR> cidrs = std::move((*entry)->Cidr);
  geoipcache_.Clear();
  return cidrs;
}

Result<std::vector<router::CIDR>> memConservativeLoader::LoadIPByBytes(std::string_view, std::string_view) {
  return Fail(Error("memConservative do not support LoadIPByBytes"));
}

std::unique_ptr<router::LoaderImplementation> newMemConservativeLoader() {
  return std::make_unique<memConservativeLoader>();
}

}  // namespace zelk::geodata::memconservative
