// The image file cache against a local HTTP server: a kept fresh copy is delivered once and
// not fetched, an expired one is delivered twice, a missing one once after the download with
// the first-download callback, and a failure delivers nothing but still ends the stream.
#include "app/image_cache/file_cache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "app/common/async/testing.h"
#include "app/common/file/file.h"
#include "app/http/http_client.h"
#include "app/http/test_server.h"

namespace zelk::ui {
namespace {

namespace fs = std::filesystem;
using app::testing::TestHttpServer;

// What one stream delivered, and whether it ended.
struct Delivered {
  std::vector<CachedImageFile> files;
  bool done = false;
};

// An unreadable file gives a marker text, so a comparison fails with a clear message.
std::string Read(const std::string& path) { return ReadFileContent(path).value_or("<unreadable>"); }

// Gives each test its own server, client and cache. The server's handler counts requests by path,
// and the path's prefix picks the caching headers of the reply.
class ImageFileCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folders.
    dir_ = fs::temp_directory_path() / ("image-file-cache-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    http_.SetProxyCallback([](const app::HttpRequest&) { return std::string("DIRECT"); });
    // A limit of two lets a third image trigger the pruning.
    cache_ = std::make_unique<ImageFileCache>((dir_ / "images").string(), http_, 2);
  }
  void TearDown() override {
    // The cache goes before its folder is removed and while the client it refers to still exists.
    cache_.reset();
    fs::remove_all(dir_);
  }

  // Runs the main loop until the stream ends, because the callbacks write into the local d. A
  // stream that never ends fails the expectation after 20 seconds.
  Delivered Fetch(const std::string& url, int* firstDownloads = nullptr) {
    Delivered d;
    auto sub = cache_
                   ->getFileStreamV2(url,
                                     [firstDownloads] {
                                       if (firstDownloads) ++*firstDownloads;
                                     })
                   .Listen([&](const CachedImageFile& f) { d.files.push_back(f); }, {}, [&] { d.done = true; });
    EXPECT_TRUE(testing::RunLoopUntil([&] { return d.done; }, std::chrono::seconds(20)));
    return d;
  }
  int Hits(const std::string& path) {
    // The server's threads update the counts while the test reads them. A path that was never
    // requested gives 0.
    std::lock_guard lock(mu_);
    return hits_[path];
  }
  std::string Url(const std::string& path) const { return server_.url(path); }

  std::mutex mu_;
  std::map<std::string, int> hits_;
  std::atomic<int> version_{1};
  std::atomic<bool> down_{false};
  // Declared after the mutex, counts and flags that the handler uses, so it is destroyed before
  // them, and its destructor joins the threads that run the handler.
  TestHttpServer server_{[this](const std::string& head) -> std::optional<std::string> {
    // Skips the four characters of "GET " and takes all up to the next space: for "GET /fresh.png
    // HTTP/1.1" that space is at 14, so 10 characters give "/fresh.png".
    const std::string path = head.substr(4, head.find(' ', 4) - 4);
    {
      std::lock_guard lock(mu_);
      ++hits_[path];
    }
    // Checked after the count, so requests refused while down still show up as hits.
    if (down_) return TestHttpServer::Reply(503, "down");
    const std::string body = "png-" + path + "-v" + std::to_string(version_.load());
    if (path.starts_with("/fresh")) return TestHttpServer::Reply(200, body, "Cache-Control: max-age=3600\r\n");
    if (path.starts_with("/stale")) return TestHttpServer::Reply(200, body, "Cache-Control: no-cache\r\n");
    return TestHttpServer::Reply(404, "missing");
  }};
  fs::path dir_;
  app::HttpClient http_;
  std::unique_ptr<ImageFileCache> cache_;
};

TEST_F(ImageFileCacheTest, AMissingImageComesOnceAfterTheDownloadAndAKeptFreshOneIsNotFetched) {
  int firstDownloads = 0;
  auto first = Fetch(Url("/fresh.png"), &firstDownloads);
  ASSERT_EQ(first.files.size(), 1u);
  EXPECT_FALSE(first.files[0].fromCache);
  EXPECT_EQ(first.files[0].originalUrl, Url("/fresh.png"));
  EXPECT_EQ(Read(first.files[0].path), "png-/fresh.png-v1");
  // max-age=3600 means 60 minutes from the download; asking for 59 leaves a minute for the test to
  // run.
  EXPECT_GT(first.files[0].validTill, std::chrono::system_clock::now() + std::chrono::minutes(59));
  EXPECT_EQ(firstDownloads, 1);

  auto again = Fetch(Url("/fresh.png"), &firstDownloads);
  ASSERT_EQ(again.files.size(), 1u);
  EXPECT_TRUE(again.files[0].fromCache);
  EXPECT_EQ(again.files[0].path, first.files[0].path);
  // Still one request, so the second delivery came from disk alone.
  EXPECT_EQ(Hits("/fresh.png"), 1);
  EXPECT_EQ(firstDownloads, 1);
}

TEST_F(ImageFileCacheTest, AnExpiredImageComesTwiceKeptThenFresh) {
  int firstDownloads = 0;
  ASSERT_EQ(Fetch(Url("/stale.png"), &firstDownloads).files.size(), 1u);
  // Changes the body the server sends, so the refreshed file can be told from the first one.
  version_ = 2;
  auto again = Fetch(Url("/stale.png"), &firstDownloads);
  ASSERT_EQ(again.files.size(), 2u);
  EXPECT_TRUE(again.files[0].fromCache);
  EXPECT_FALSE(again.files[1].fromCache);
  // Both deliveries name the same path, and the new download has replaced its content by now, so
  // only the fresh content can be checked.
  EXPECT_EQ(Read(again.files[1].path), "png-/stale.png-v2");
  EXPECT_EQ(Hits("/stale.png"), 2);
  EXPECT_EQ(firstDownloads, 1) << "only the download for which nothing was kept";
}

TEST_F(ImageFileCacheTest, AFailedDownloadDeliversNothingButAKeptCopyStillComes) {
  int firstDownloads = 0;
  auto missing = Fetch(Url("/gone.png"), &firstDownloads);
  EXPECT_TRUE(missing.files.empty());
  EXPECT_EQ(firstDownloads, 0);
  // The folder itself is made before the request, so it exists and must be empty after the 404.
  EXPECT_TRUE(fs::is_empty(dir_ / "images")) << "no download file is left behind";

  ASSERT_EQ(Fetch(Url("/stale.png")).files.size(), 1u);
  down_ = true;
  auto kept = Fetch(Url("/stale.png"));
  ASSERT_EQ(kept.files.size(), 1u);
  EXPECT_TRUE(kept.files[0].fromCache);
  // The failed refresh never reached the rename, so the kept file still has its first content.
  EXPECT_EQ(Read(kept.files[0].path), "png-/stale.png-v1");
}

TEST_F(ImageFileCacheTest, ADamagedRecordIsNoCopyAndTheLeastRecentlyUsedImagesGo) {
  auto a = Fetch(Url("/fresh-a.png")).files.at(0);
  // Damages only the record; the image file stays, yet the lookup must count as a miss and fetch
  // again.
  std::ofstream(a.path + ".json", std::ios::trunc) << "{not json";
  auto again = Fetch(Url("/fresh-a.png"));
  ASSERT_EQ(again.files.size(), 1u);
  EXPECT_FALSE(again.files[0].fromCache);
  EXPECT_EQ(Hits("/fresh-a.png"), 2);

  fs::remove(a.path);  // a record without its file is no copy either
  ASSERT_FALSE(Fetch(Url("/fresh-a.png")).files.at(0).fromCache);
  EXPECT_EQ(Hits("/fresh-a.png"), 3);

  auto b = Fetch(Url("/fresh-b.png")).files.at(0);
  ASSERT_TRUE(Fetch(Url("/fresh-a.png")).files.at(0).fromCache);  // a is now used more recently than b
  // With a limit of two, one other image may stay beside c. Of a and b, b has the older record
  // time because the lookup above marked a.
  auto c = Fetch(Url("/fresh-c.png")).files.at(0);                // a third image: b goes
  EXPECT_FALSE(fs::exists(b.path));
  // The record must go together with its image file.
  EXPECT_FALSE(fs::exists(b.path + ".json"));
  EXPECT_TRUE(fs::exists(a.path));
  EXPECT_TRUE(fs::exists(c.path));
}

}  // namespace
}  // namespace zelk::ui
