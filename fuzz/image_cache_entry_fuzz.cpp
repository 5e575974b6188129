// What the image file cache reads from outside: a response's Cache-Control value (the line
// before the first line feed) and a kept record (the rest). Freshness never lies in the past
// nor beyond the cap; a record that reads writes itself back the same.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/image_cache/cache_entry.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t cut = input.find('\n');
  const std::string header(input.substr(0, cut));
  const std::string_view record = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);

  constexpr int64_t now = 1'700'000'000'000;
  const int64_t validTill = zelk::ui::ImageValidTill({{"Cache-Control", header}}, now);
  ZELK_FUZZ_CHECK(validTill >= now, "freshness starts now at the earliest");
  ZELK_FUZZ_CHECK(validTill <= now + std::max(zelk::ui::kMaxImageValidityMs, zelk::ui::kDefaultImageValidityMs),
                  "freshness is capped");

  auto entry = zelk::ui::DecodeImageCacheEntry(record);
  if (entry) {
    auto again = zelk::ui::DecodeImageCacheEntry(zelk::ui::EncodeImageCacheEntry(*entry));
    ZELK_FUZZ_CHECK(again && *again == *entry, "a record reads back unchanged");
  }
  return 0;
}
