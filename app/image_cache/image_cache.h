// The decoded images kept in memory for reuse, at most 100 of them and 64 MiB together: the
// least recently used go first. An image larger than the whole budget is never kept. On the
// main loop only.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>

namespace zelk::ui {

// What the widgets draw, as the toolkit decoded it.
class DecodedImage {
 public:
  virtual ~DecodedImage() = default;
  virtual size_t byteSize() const = 0;
};

class ImageCache {
 public:
  static constexpr size_t kMaxEntries = 100;
  static constexpr size_t kMaxBytes = size_t{64} << 20;

  explicit ImageCache(size_t maxEntries = kMaxEntries, size_t maxBytes = kMaxBytes)
      : max_entries_(maxEntries), max_bytes_(maxBytes) {}
  ImageCache(const ImageCache&) = delete;
  ImageCache& operator=(const ImageCache&) = delete;

  // Null when not kept; a hit becomes the most recently used.
  std::shared_ptr<const DecodedImage> get(const std::string& key);
  // Replaces what the key held; then the least recently used go until both limits hold.
  void put(const std::string& key, std::shared_ptr<const DecodedImage> image);
  void evict(const std::string& key);
  void clear();

  size_t size() const { return index_.size(); }
  size_t byteSize() const { return bytes_; }

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<const DecodedImage> image;
    size_t bytes;
  };
  using Order = std::list<Entry>;  // most recently used first
  void Remove(Order::iterator it);

  size_t max_entries_;
  size_t max_bytes_;
  size_t bytes_ = 0;
  Order order_;
  std::unordered_map<std::string, Order::iterator> index_;
};

// The UI's one image cache, with the limits above.
ImageCache& imageCache();

}  // namespace zelk::ui
