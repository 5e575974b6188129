// The memory budget of decoded images: by count and by bytes, least recently used first.
#include "app/image_cache/image_cache.h"

#include <gtest/gtest.h>

namespace zelk::ui {
namespace {

struct Sized : DecodedImage {
  explicit Sized(size_t n) : n(n) {}
  size_t byteSize() const override { return n; }
  size_t n;
};

std::shared_ptr<const DecodedImage> Image(size_t bytes) { return std::make_shared<Sized>(bytes); }

TEST(ImageCacheTest, TheLeastRecentlyUsedGoFirstByCountAndByBytes) {
  ImageCache cache(3, 100);
  cache.put("a", Image(10));
  cache.put("b", Image(10));
  cache.put("c", Image(10));
  ASSERT_NE(cache.get("a"), nullptr);  // a is now the most recent
  cache.put("d", Image(10));           // a fourth: b goes
  EXPECT_EQ(cache.get("b"), nullptr);
  EXPECT_NE(cache.get("a"), nullptr);
  EXPECT_EQ(cache.size(), 3u);

  cache.put("big", Image(85));  // 10 + 10 + 10 + 85 > 100: the oldest two go
  EXPECT_EQ(cache.get("c"), nullptr);
  EXPECT_EQ(cache.get("d"), nullptr);
  EXPECT_NE(cache.get("a"), nullptr);
  EXPECT_EQ(cache.byteSize(), 95u);

  cache.put("a", Image(5));  // a replaced, not counted twice
  EXPECT_EQ(cache.byteSize(), 90u);
  EXPECT_EQ(static_cast<const Sized&>(*cache.get("a")).n, 5u);
}

TEST(ImageCacheTest, AnImageOverTheWholeBudgetIsNeverKept) {
  ImageCache cache(3, 100);
  cache.put("a", Image(40));
  cache.put("huge", Image(101));
  EXPECT_EQ(cache.get("huge"), nullptr);
  EXPECT_NE(cache.get("a"), nullptr) << "nothing made room for it";
  cache.put("a", Image(101));  // a replacement that does not fit ends the old one too
  EXPECT_EQ(cache.get("a"), nullptr);
  EXPECT_EQ(cache.byteSize(), 0u);
}

TEST(ImageCacheTest, TheUisCacheHasItsLimits) {
  auto& cache = imageCache();
  for (int i = 0; i < 150; ++i) cache.put(std::to_string(i), Image(1));
  EXPECT_EQ(cache.size(), ImageCache::kMaxEntries);
  cache.put("wide", Image(ImageCache::kMaxBytes));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.byteSize(), size_t{67'108'864});
  cache.clear();
}

}  // namespace
}  // namespace zelk::ui
