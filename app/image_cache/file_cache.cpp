/*
 * Serves images by URL from a folder that holds a data file and a JSON record for each. A request
 * becomes a task that looks up the kept copy on a worker, delivers it, and downloads only when the
 * copy is missing or expired. A download is written to a part file, renamed over the data file,
 * and then described by a new record. The record's modification time doubles as the time of last
 * use, which decides what pruning removes once the folder is over its limit.
 */
#include "app/image_cache/file_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "app/common/async/worker.h"
#include "app/common/crypto/crypto.h"
#include "app/common/file/file.h"
#include "app/common/print/print.h"
#include "app/common/utils/ids.h"
#include "app/http/http_client.h"
#include "app/image_cache/cache_entry.h"

namespace zelk::ui {
namespace {

namespace fs = std::filesystem;
using WallClock = std::chrono::system_clock;

constexpr std::string_view kEntrySuffix = ".json";
constexpr std::string_view kPartMark = ".part-";
// A download file this old belongs to a download that never ended (the process went away).
constexpr auto kAbandonedPartAge = std::chrono::hours(24);

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(WallClock::now().time_since_epoch()).count();
}

struct EntryFiles {
  std::string data;
  std::string entry;
};

// The data file is the bare hash and the record is the same name plus ".json". Prune depends on
// this pairing to get from a record back to its data file.
EntryFiles FilesOf(const std::string& dir, const std::string& url) {
  const std::string name = (fs::path(dir) / Md5Hex(url)).string();
  return {name, name + std::string(kEntrySuffix)};
}

// Marks a record as used now. File times come from the kernel's coarse clock, too coarse
// to order uses a few milliseconds apart; the precise time is set explicitly.
void MarkUsed(const std::string& entryPath) {
  timespec now[2];
  ::clock_gettime(CLOCK_REALTIME, &now[0]);
  // The first element is the access time and the second the modification time; Prune sorts by the
  // second.
  now[1] = now[0];
  ::utimensat(AT_FDCWD, entryPath.c_str(), now, 0);
}

CachedImageFile FileOf(const std::string& path, const ImageCacheEntry& entry, bool fromCache) {
  return {path, entry.url, WallClock::time_point(std::chrono::milliseconds(entry.validTillMs)), fromCache};
}

// The kept copy of the URL, marked as just used; none when nothing usable is kept.
Result<std::optional<CachedImageFile>> FindKept(const std::string& dir, const std::string& url) {
  const EntryFiles files = FilesOf(dir, url);
  auto text = ReadFileContent(files.entry);
  if (!text) {
    // A missing record or folder is an ordinary miss, as on the first run. Other read errors go
    // back to Fetch, which can log them.
    if (text.error().OsError() == ENOENT || text.error().OsError() == ENOTDIR) return std::optional<CachedImageFile>();
    return Fail(text.error());
  }
  auto entry = DecodeImageCacheEntry(*text);
  std::error_code ec;
  // A damaged record, another URL with the same name, or a record without its file.
  if (!entry || entry->url != url || !fs::is_regular_file(files.data, ec)) return std::optional<CachedImageFile>();
  MarkUsed(files.entry);  // the order of use, for the pruning
  return std::optional<CachedImageFile>(FileOf(files.data, *entry, true));
}

// Drops abandoned downloads and, beyond the limit, the least recently used images; the one
// just kept stays.
void Prune(const std::string& dir, const std::string& keptEntry, size_t maxObjects) {
  std::error_code ec;
  std::vector<std::pair<fs::file_time_type, fs::path>> entries;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    const std::string name = p.filename().string();
    // Kept apart from ec, which the loop condition tests, so one file that vanishes or cannot be
    // read is skipped without ending the scan.
    std::error_code time_ec;
    const auto modified = fs::last_write_time(p, time_ec);
    if (time_ec) continue;
    if (name.find(kPartMark) != std::string::npos) {
      if (now - modified > kAbandonedPartAge) fs::remove(p, time_ec);
    } else if (name.ends_with(kEntrySuffix) && p != fs::path(keptEntry)) {
      entries.emplace_back(modified, p);
    }
  }
  // The image just kept is not in entries but takes one place: a limit of 200 leaves 199 others.
  // The test for 0 stops the unsigned subtraction from wrapping.
  const size_t others = maxObjects == 0 ? 0 : maxObjects - 1;
  if (entries.size() <= others) return;
  std::sort(entries.begin(), entries.end());
  // Sorted oldest first, so the surplus is at the front: with 200 entries and 199 allowed, only
  // entries[0] goes.
  for (size_t i = 0; i < entries.size() - others; ++i) {
    fs::path data = entries[i].second;
    // Without an argument this strips the extension, turning the record's path into that of its
    // data file.
    data.replace_extension();
    // The record goes first, since a lookup starts from it; a data file still on disk for a moment
    // is then simply not found.
    fs::remove(entries[i].second, ec);
    fs::remove(data, ec);
  }
}

// Makes the finished download the kept copy of the URL.
Result<CachedImageFile> Keep(const std::string& dir, const std::string& part, const ImageCacheEntry& entry,
                             size_t maxObjects) {
  const EntryFiles files = FilesOf(dir, entry.url);
  // The data file is put in place before its record is written, so a URL new to the cache never
  // has a record that points at nothing.
  if (::rename(part.c_str(), files.data.c_str()) != 0) {
    // Saved at once because the unlink below may overwrite errno.
    const int err = errno;
    ::unlink(part.c_str());
    return Fail(Error::FromErrno("rename " + part, err));
  }
  if (auto written = ReplaceFileContent(files.entry, EncodeImageCacheEntry(entry)); !written)
    return Fail(written.error());
  MarkUsed(files.entry);
  // Runs after the new record is in place and is given its path, so the image just stored cannot
  // be chosen for removal.
  Prune(dir, files.entry, maxObjects);
  return FileOf(files.data, entry, false);
}

}  // namespace

ImageFileCache::ImageFileCache(std::string directory, app::HttpClient& http, size_t maxObjects)
    : directory_(std::move(directory)), http_(http), max_objects_(maxObjects) {}

Stream<CachedImageFile> ImageFileCache::getFileStreamV2(std::string url, std::function<void()> onFirstDownload,
                                                        std::vector<std::pair<std::string, std::string>> headers) {
  StreamController<CachedImageFile> out(/*broadcast=*/false);
  // Taken before out is moved into the task, which from then on is the side that adds and closes.
  auto stream = out.stream();
  scope_.Spawn(Fetch(std::move(url), std::move(onFirstDownload), std::move(headers), std::move(out)));
  return stream;
}

Task<void> ImageFileCache::Fetch(std::string url, std::function<void()> onFirstDownload,
                                 std::vector<std::pair<std::string, std::string>> headers,
                                 StreamController<CachedImageFile> out) {
  std::optional<CachedImageFile> kept;
  auto found = co_await OnWorker([dir = directory_, url] { return FindKept(dir, url); });
  if (found) {
    kept = std::move(*found);
  } else {
    // A failed lookup is treated as a miss: kept stays empty and the download below still runs.
    Report("lookup of " + url, found.error());
  }
  if (kept) out.Add(*kept);
  // A record made from a no-cache response expires at the moment it was received, so a later
  // lookup delivers it and then downloads again.
  if (!kept || kept->validTill < WallClock::now()) {
    auto fresh = co_await Download(url, std::move(headers));
    if (fresh) {
      out.Add(std::move(*fresh));
      if (!kept && onFirstDownload) onFirstDownload();
    } else {
      Report("download of " + url, fresh.error());
    }
  }
  // Reached after success and failure alike, so a listener sees the end even when nothing was
  // delivered.
  out.Close();
}

Task<Result<CachedImageFile>> ImageFileCache::Download(std::string url,
                                                       std::vector<std::pair<std::string, std::string>> headers) {
  // The unique ending gives each download its own file, so two running for the same URL do not
  // write into each other.
  const std::string part = FilesOf(directory_, url).data + std::string(kPartMark) + uniqueId();
  // The folder has to exist before the request is sent, because the response body is written
  // straight into the part file there.
  auto made = co_await OnWorker([dir = directory_]() -> Result<void> {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Fail(Error::Io("create " + dir + ": " + ec.message(), ec.value()));
    return {};
  });
  if (!made) co_return Fail(made.error());

  app::HttpRequest request;
  request.url = url;
  request.headers = std::move(headers);
  request.bodyFile = part;
  request.connectTimeout = kConnectTimeout;
  request.receiveTimeout = kReceiveTimeout;
  request.maxBodyBytes = kMaxImageBytes;
  auto response = co_await http_.send(std::move(request));
  if (!response) {
    (void)co_await OnWorker([part] { ::unlink(part.c_str()); });
    co_return Fail(response.error());
  }
  // Freshness is counted from when the response is complete, not from when the request was sent.
  ImageCacheEntry entry{.url = std::move(url), .validTillMs = ImageValidTill(response->headers, NowMs())};
  // The worker gets copies of all it needs and does not touch this object.
  co_return co_await OnWorker(
      [dir = directory_, part, entry = std::move(entry), max = max_objects_] { return Keep(dir, part, entry, max); });
}

void ImageFileCache::Report(const std::string& what, const Error& error) const {
  if (logging_) commonPrint().log("ImageFileCache: " + what + " failed: " + error.Text(), PrintLevel::warning);
}

}  // namespace zelk::ui
