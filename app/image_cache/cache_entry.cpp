/*
 * Converts the cache's records to and from JSON and derives a freshness deadline from response
 * headers. Decoding accepts only an object with both fields of the right type and a URL that is
 * not empty. The deadline comes from walking the comma-separated Cache-Control directives and is
 * an absolute time in milliseconds, the unit the record stores.
 */
#include "app/image_cache/cache_entry.h"

#include <algorithm>

#include "app/common/error/error.h"
#include "app/common/json/json_parse.h"
#include "app/common/json/json_reader.h"
#include "app/common/utils/text.h"

namespace zelk::ui {

std::string EncodeImageCacheEntry(const ImageCacheEntry& entry) {
  Json j = Json::object();
  j["url"] = entry.url;
  j["validTill"] = entry.validTillMs;
  return j.dump();
}

std::optional<ImageCacheEntry> DecodeImageCacheEntry(std::string_view text) {
  Json j = ui::ParseJsonOrDiscarded(text);
  if (!j.is_object()) return std::nullopt;
  JsonReader r(j, "ImageCacheEntry");
  ImageCacheEntry entry{.url = r.RequiredString("url"), .validTillMs = r.RequiredInt("validTill")};
  if (!r.ok() || entry.url.empty()) return std::nullopt;
  return entry;
}

namespace {

// The seconds of one max-age directive's value (digits, possibly quoted); none when invalid.
std::optional<int64_t> MaxAgeSeconds(std::string_view value) {
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  if (value.empty()) return std::nullopt;
  int64_t seconds = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    // Capping after each digit keeps a value of any length from overflowing: seconds never exceeds
    // 31,536,000, so the next product stays far inside int64_t.
    seconds = std::min<int64_t>(seconds * 10 + (c - '0'), kMaxImageValidityMs / 1000);
  }
  return seconds;
}

}  // namespace

int64_t ImageValidTill(const std::vector<std::pair<std::string, std::string>>& headers, int64_t nowMs) {
  std::optional<int64_t> maxAge;
  for (const auto& [name, value] : headers) {
    if (Lower(name) != "cache-control") continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string directive = Trim(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      size_t eq = directive.find('=');
      std::string key = Lower(Trim(std::string_view(directive).substr(0, eq)));
      // Ends the search at once, so it also beats a max-age already read: "max-age=60, no-cache"
      // gives nowMs.
      if (key == "no-cache" || key == "no-store") return nowMs;
      // The first valid max-age wins; an invalid one leaves maxAge empty, so a later one can still
      // set it.
      if (key == "max-age" && eq != std::string::npos && !maxAge)
        maxAge = MaxAgeSeconds(Trim(std::string_view(directive).substr(eq + 1)));
    }
  }
  return nowMs + (maxAge ? *maxAge * 1000 : kDefaultImageValidityMs);
}

}  // namespace zelk::ui
