/*
 * Turns GEOSITE and GEOIP codes into matchers and keeps them in process-wide load-once caches. A
 * site code is parsed into a list name, attributes and a cache key; a miss in the matcher cache
 * runs LoadSite, which takes the raw list from a second cache, filters it and builds the matcher.
 * Country codes need one cache only, as they have no attributes. Negation is applied after the
 * lookup, so the caches hold plain matchers.
 */
#include "kernel/component/geodata/geodata.h"

#include <memory>
#include <vector>

#include "kernel/api/path.h"
#include "kernel/common/log/log.h"
#include "kernel/component/geodata/attribute.h"
#include "kernel/component/geodata/flight.h"
#include "kernel/component/geodata/text.h"

namespace zelk::geodata {
namespace {

using DomainList = std::shared_ptr<const std::vector<router::Domain>>;

// Two levels for sites: "google@cn" and "google@ads" are two matchers but share the one raw list
// "google".
struct Caches {
  StoredFlight<DomainList> domainList;
  StoredFlight<DomainMatcherPtr> siteMatcher;
  StoredFlight<IPMatcherPtr> ipMatcher;
};

Caches& C() {
  static auto* c = new Caches();  // never destroyed: rules may match at exit
  return *c;
}

// Gives at least one part, even for empty text, so parts.front() is valid: "cn@" becomes "cn" and
// "". The parts are views into the caller's text.
std::vector<std::string_view> SplitAt(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

Result<DomainMatcherPtr> BuildSiteMatcher(const std::vector<router::Domain>& domains) {
  if (SiteMatcher() == "mph") return router::NewMphMatcherGroup(domains);
  return router::NewSuccinctMatcherGroup(domains);
}

Result<DomainMatcherPtr> LoadSite(const std::string& key, const std::string& listName, const AttributeList& attrs,
                                  const std::string& lowered) {
  log::Infoln("Load GeoSite rule: {}", key);
  // Runs inside the load of the matcher cache; Do holds no lock while loading, so nesting the two
  // caches does not block other keys.
  auto list = C().domainList.Do(listName, [&]() -> Result<DomainList> {
    auto loader = GetGeoDataLoader(LoaderName());
    if (!loader) return Fail(loader.error());
    auto domains = loader->LoadGeoSite(listName);
    if (!domains) return Fail(domains.error());
    return std::make_shared<const std::vector<router::Domain>>(std::move(*domains));
  });
  if (!list.value) {
    if (!list.shared) C().domainList.Forget(listName);
    return Fail(list.value.error());
  }
  // The shared pointer in list keeps the vector alive here even if ClearGeoSiteCache runs
  // meanwhile.
  const auto& all = **list.value;
  if (!attrs.IsEmpty()) {
    // Copies the accepted entries and leaves the cached list whole for other filters. If none is
    // kept, a matcher of no entries is still built and only a warning is logged.
    std::vector<router::Domain> kept;
    for (const auto& d : all) {
      if (attrs.Match(d)) kept.push_back(d);
    }
    if (kept.empty()) log::Warnln("attribute match no rule: geosite: {}", lowered);
    return BuildSiteMatcher(kept);
  }
  // Reached by codes such as "cn@", whose attribute parts are all empty; they get the whole list.
  if (lowered.find('@') != std::string::npos) log::Warnln("empty attribute list: {}", lowered);
  return BuildSiteMatcher(all);
}

}  // namespace

namespace {

// A GEOSITE code taken apart: "!name@attr@attr".
struct SiteCode {
  bool negated = false;
  std::string lowered;
  std::string listName;
  AttributeList attrs;
  std::string key;  // the list and its attributes: what the built matcher is stored under
};

// "!Google@CN @ Ads" gives negated, listName "google", the attributes "cn" and "ads", and the key
// "google@cn,ads". Only a leading "!" negates, so "geolocation-!cn" stays a plain name.
Result<SiteCode> ParseSiteCode(std::string_view code) {
  if (code.empty()) return Fail(Error("country code could not be empty"));
  SiteCode c;
  c.negated = code.front() == '!';
  if (c.negated) {
    code.remove_prefix(1);
    if (code.empty()) return Fail(Error("country code could not be empty"));
  }
  c.lowered = detail::Lower(code);
  // The parts point into c.lowered; name and attributes are copied out of them before c is
  // returned.
  auto parts = SplitAt(c.lowered, '@');
  c.listName = std::string(detail::TrimSpace(parts.front()));
  c.attrs = parseAttrs(std::span(parts).subspan(1));
  if (c.listName.empty()) return Failf("empty listname in rule: {}", c.lowered);
  // Attribute order is part of the key: "google@ads@cn" and "google@cn@ads" accept the same
  // entries but are built and stored separately.
  c.key = c.attrs.IsEmpty() ? c.listName : c.listName + "@" + c.attrs.String();
  return c;
}

Result<DomainMatcherPtr> Answer(const SiteCode& c, const Result<DomainMatcherPtr>& stored) {
  if (!stored) return Fail(stored.error());
  if (c.negated) return router::NewNotDomainMatcher(*stored);
  return *stored;
}

}  // namespace

Result<DomainMatcherPtr> LoadGeoSiteMatcher(std::string_view code) {
  auto c = ParseSiteCode(code);
  if (!c) return Fail(std::move(c.error()));
  auto answer = C().siteMatcher.Do(c->key, [&] { return LoadSite(c->key, c->listName, c->attrs, c->lowered); });
  if (!answer.value && !answer.shared) C().siteMatcher.Forget(c->key);
  return Answer(*c, answer.value);
}

// A malformed code is answered at once with its error; nullopt is kept for a matcher that is
// absent or still loading.
std::optional<Result<DomainMatcherPtr>> LoadedGeoSiteMatcher(std::string_view code) {
  auto c = ParseSiteCode(code);
  if (!c) return Result<DomainMatcherPtr>(Fail(std::move(c.error())));
  auto stored = C().siteMatcher.Stored(c->key);
  if (!stored) return std::nullopt;
  return Answer(*c, *stored);
}

Result<IPMatcherPtr> LoadGeoIPMatcher(std::string_view code) {
  if (code.empty()) return Fail(Error("country code could not be empty"));
  const bool negated = code.front() == '!';
  if (negated) code.remove_prefix(1);
  const std::string country = detail::Lower(code);
  auto answer = C().ipMatcher.Do(country, [&]() -> Result<IPMatcherPtr> {
    log::Infoln("Load GeoIP rule: {}", country);
    auto loader = GetGeoDataLoader(LoaderName());
    if (!loader) return Fail(loader.error());
    auto cidrs = loader->LoadGeoIP(country);
    if (!cidrs) return Fail(cidrs.error());
    return router::NewGeoIPMatcher(*cidrs);
  });
  if (!answer.value) {
    if (!answer.shared) {
      C().ipMatcher.Forget(country);
      log::Warnln("Load GeoIP rule: {}", country);
    }
    return Fail(answer.value.error());
  }
  if (negated) return router::NewNotIPMatcher(*answer.value);
  return *answer.value;
}

// Both levels must go: a matcher rebuilt from a kept list would still show the replaced file.
void ClearGeoSiteCache() {
  C().domainList.Reset();
  C().siteMatcher.Reset();
}

void ClearGeoIPCache() { C().ipMatcher.Reset(); }

// The request goes through the cache, so a stored "cn" matcher answers without reading the file.
// Clear the cache first to judge a file that was replaced.
Result<void> Verify(std::string_view name) {
  if (name == api::Path().GeositeName()) {
    auto m = LoadGeoSiteMatcher("CN");
    if (!m) return Fail(m.error());
    return {};
  }
  if (name == api::Path().GeoipName()) {
    auto m = LoadGeoIPMatcher("CN");
    if (!m) return Fail(m.error());
    return {};
  }
  return Fail(Error("not support name"));
}

}  // namespace zelk::geodata
