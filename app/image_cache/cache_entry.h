// The record the image file cache keeps beside each file: the URL it came from and until
// when it counts as fresh, from the response's Cache-Control (max-age; no-cache and no-store
// make it stale at once) or seven days when the response says nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelk::ui {

struct ImageCacheEntry {
  std::string url;
  int64_t validTillMs = 0;  // milliseconds since the epoch
  bool operator==(const ImageCacheEntry&) const = default;
};

inline constexpr int64_t kDefaultImageValidityMs = 7LL * 24 * 3600 * 1000;
// A longer max-age is taken as this much; the cache keeps nothing for years anyway.
inline constexpr int64_t kMaxImageValidityMs = 365LL * 24 * 3600 * 1000;

std::string EncodeImageCacheEntry(const ImageCacheEntry& entry);
// None for anything that is not such a record (a damaged or foreign file).
std::optional<ImageCacheEntry> DecodeImageCacheEntry(std::string_view text);

// Until when a response with these headers stays fresh, counted from now.
int64_t ImageValidTill(const std::vector<std::pair<std::string, std::string>>& headers, int64_t nowMs);

}  // namespace zelk::ui
