// The geo data facade between the geo database files of the home directory and the matchers
// that the GEOSITE, GEOIP and IP-ASN rules hold.
//
// Codes: a leading "!" negates; GeoSite codes may filter by attributes, "google@cn@ads"
// (names trimmed and lower-cased, empty ones dropped). Matchers are cached by code (the
// negation shares the plain code's load); a cached matcher costs one lock and one map lookup.
// A miss loads the list from the file in the calling thread, so the first request for a code
// is best made where waiting is allowed (rule construction).
//
// The Init operations make sure a database is present and valid, downloading it (through the
// kernel's request function, 90 s at most per download) when it is missing or invalid. They
// block their caller until done; call them from rule construction, never from an I/O thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kernel/common/errors/error.h"
#include "kernel/component/geodata/loader.h"
#include "kernel/component/geodata/router/matchers.h"
#include "kernel/component/geodata/settings.h"

namespace zelk::geodata {

using router::DomainMatcherPtr;
using router::IPMatcherPtr;

// "country code could not be empty" for "" and "!"; "empty listname in rule: <code>" when
// only attributes are given. Loader and build errors pass through unchanged.
Result<DomainMatcherPtr> LoadGeoSiteMatcher(std::string_view code);
// What LoadGeoSiteMatcher would answer at once, without reading a file or waiting for a load
// another caller runs: nothing when the list is not loaded yet.
std::optional<Result<DomainMatcherPtr>> LoadedGeoSiteMatcher(std::string_view code);
// "country code could not be empty" for ""; "!" alone asks for the empty code.
Result<IPMatcherPtr> LoadGeoIPMatcher(std::string_view code);

// Empty the caches (after the updater replaced a file). Matchers already handed out stay
// usable; the next request loads from the file again.
void ClearGeoSiteCache();
void ClearGeoIPCache();

// A data file is valid when its "cn" list loads and builds a matcher (which stays cached).
// "not support name" for a name that is neither the current GeoSite nor GeoIP file name.
Result<void> Verify(std::string_view name);

// Download a missing database, verify it once, and replace an invalid one by a new download.
Result<void> InitGeoSite();
Result<void> InitGeoIP();  // the GeoIP data file in geodata mode, else the country MMDB
Result<void> InitASN();

}  // namespace zelk::geodata
