// The images fetched by URL, kept as files in a folder of their own with the URL as the key.
// A lookup delivers the kept copy at once and, when there is none or it is no longer fresh,
// downloads the image and delivers the new file too. Downloads land in a file of their own
// and replace the kept one in one rename, so a reader never sees half an image. The folder
// holds at most 200 images; the least recently used go first.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/common/async/async.h"
#include "app/common/async/stream.h"
#include "app/common/error/error.h"

namespace zelk::app {
class HttpClient;
}

namespace zelk::ui {

struct CachedImageFile {
  std::string path;
  std::string originalUrl;
  std::chrono::system_clock::time_point validTill;
  bool fromCache = false;  // the copy found, not a fresh download
  bool operator==(const CachedImageFile&) const = default;
};

class ImageFileCache {
 public:
  static constexpr size_t kMaxObjects = 200;
  static constexpr size_t kMaxImageBytes = size_t{32} << 20;
  static constexpr Duration kConnectTimeout = std::chrono::seconds(15);
  static constexpr Duration kReceiveTimeout = std::chrono::seconds(30);

  // Downloads go through the client, so its proxy choice holds for them.
  ImageFileCache(std::string directory, app::HttpClient& http, size_t maxObjects = kMaxObjects);
  ImageFileCache(const ImageFileCache&) = delete;
  ImageFileCache& operator=(const ImageFileCache&) = delete;

  // The kept copy when there is one, then the download when there was none or it has
  // expired, then the end; onFirstDownload runs after a download for which nothing was kept.
  // A failed lookup or download delivers nothing (logged only when logging is on).
  // `headers` go with the download (none: the client's own).
  Stream<CachedImageFile> getFileStreamV2(std::string url, std::function<void()> onFirstDownload = {},
                                          std::vector<std::pair<std::string, std::string>> headers = {});

  // Off by default.
  void SetLogging(bool on) { logging_ = on; }
  const std::string& directory() const { return directory_; }

 private:
  Task<void> Fetch(std::string url, std::function<void()> onFirstDownload,
                   std::vector<std::pair<std::string, std::string>> headers, StreamController<CachedImageFile> out);
  Task<Result<CachedImageFile>> Download(std::string url, std::vector<std::pair<std::string, std::string>> headers);
  void Report(const std::string& what, const Error& error) const;

  std::string directory_;
  app::HttpClient& http_;
  size_t max_objects_;
  bool logging_ = false;
  TaskScope scope_;
};

}  // namespace zelk::ui
