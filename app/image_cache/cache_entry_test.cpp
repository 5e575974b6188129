// The kept record's form and the freshness a response's headers give.
#include "app/image_cache/cache_entry.h"

#include <gtest/gtest.h>

#include "app/common/json/testing.h"

namespace zelk::ui {
namespace {

TEST(ImageCacheEntryTest, FreshnessFollowsCacheControl) {
  constexpr int64_t now = 1'700'000'000'000;
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int64_t validTill;
  };
  // The third case mixes letter case, spaces around the equals sign and quotes, and still means
  // 120 seconds. An unreadable max-age falls back to the default of seven days, while an oversized
  // one is cut to 365 days. With two headers the first max-age counts.
  const Case cases[] = {
      {{}, now + kDefaultImageValidityMs},
      {{{"Cache-Control", "max-age=60"}}, now + 60'000},
      {{{"cache-control", "public, MAX-AGE = \"120\""}}, now + 120'000},
      {{{"Cache-Control", "max-age=0"}}, now},
      {{{"Cache-Control", "max-age=60, no-cache"}}, now},
      {{{"Cache-Control", "no-store"}}, now},
      {{{"Cache-Control", "max-age=abc"}}, now + kDefaultImageValidityMs},
      {{{"Cache-Control", "max-age="}}, now + kDefaultImageValidityMs},
      {{{"Cache-Control", "max-age=99999999999999999999999"}}, now + kMaxImageValidityMs},
      {{{"Cache-Control", "max-age=10"}, {"Cache-Control", "max-age=20"}}, now + 10'000},
      {{{"Expires", "0"}, {"Content-Type", "image/png"}}, now + kDefaultImageValidityMs},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& [k, v] : c.headers) shown += k + ": " + v + "; ";
    EXPECT_EQ(ImageValidTill(c.headers, now), c.validTill) << shown;
  }
}

TEST(ImageCacheEntryTest, RecordsReadBackAndForeignFilesAreNone) {
  // The quotes in the URL have to survive JSON escaping for the record to read back equal.
  const ImageCacheEntry entry{"https://cdn.example/a.svg?x=\"1\"", 1'700'000'123'456};
  EXPECT_EQ(DecodeImageCacheEntry(EncodeImageCacheEntry(entry)), entry);
  // Among these are broken JSON, an array where an object is needed, a missing validTill and a
  // wrong type for each field; each must give none, not a half-filled record.
  for (std::string_view text : {"", "{", "[]", "{\"url\":\"\",\"validTill\":1}", "{\"url\":\"u\"}",
                                "{\"url\":1,\"validTill\":1}", "{\"url\":\"u\",\"validTill\":\"soon\"}"})
    EXPECT_EQ(DecodeImageCacheEntry(text), std::nullopt) << text;
  EXPECT_EQ(DecodeImageCacheEntry(testing::DocumentNestedTooDeeply()), std::nullopt);
}

}  // namespace
}  // namespace zelk::ui
