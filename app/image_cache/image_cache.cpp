/*
 * Keeps decoded images in a list ordered by use, with a map from key to list position for direct
 * lookup. Both and the byte total change together, and Remove keeps them in step.
 */
#include "app/image_cache/image_cache.h"

#include "app/common/async/loop.h"

namespace zelk::ui {

std::shared_ptr<const DecodedImage> ImageCache::get(const std::string& key) {
  auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  // Splicing moves the node without invalidating iterators, so the position in index_ stays
  // correct.
  order_.splice(order_.begin(), order_, it->second);
  return it->second->image;
}

void ImageCache::put(const std::string& key, std::shared_ptr<const DecodedImage> image) {
  evict(key);
  if (!image || max_entries_ == 0) return;
  const size_t bytes = image->byteSize();
  if (bytes > max_bytes_) return;
  order_.push_front(Entry{key, std::move(image), bytes});
  index_[key] = order_.begin();
  bytes_ += bytes;
  while (index_.size() > max_entries_ || bytes_ > max_bytes_) Remove(std::prev(order_.end()));
}

void ImageCache::evict(const std::string& key) {
  if (auto it = index_.find(key); it != index_.end()) Remove(it->second);
}

void ImageCache::clear() {
  order_.clear();
  index_.clear();
  bytes_ = 0;
}

void ImageCache::Remove(Order::iterator it) {
  bytes_ -= it->bytes;
  // Must come before the list erase, because the key lives in that node.
  index_.erase(it->key);
  order_.erase(it);
}

ImageCache& imageCache() {
  AssertMainThread("imageCache");
  static auto* cache = new ImageCache();
  return *cache;
}

}  // namespace zelk::ui
