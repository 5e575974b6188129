/*
 * Calls the storage handlers directly on a real cache file, with no HTTP in between. SetUp and
 * TearDown give each test an empty store, so key "k" starts out absent.
 */
#include "kernel/hub/route/storage_routes.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

namespace zelk::route {
namespace {

namespace fs = std::filesystem;

class StorageRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs apart. Tests of one process share the name, so TearDown
    // has to remove the directory.
    dir_ = fs::temp_directory_path() / ("storage-routes-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    cache_ = cachefile::CacheFile::Open((dir_ / "cache.db").string());
    ASSERT_TRUE(cache_->HasStore());
  }
  void TearDown() override {
    (void)cache_->Close();
    fs::remove_all(dir_);
  }
  std::string Get(std::string_view key) {
    auto r = getStorage(*cache_, key);
    EXPECT_EQ(r.Status, 200);
    return std::get<std::string>(r.Body);
  }
  static std::string Message(const RouteResult& r) {
    // Error bodies are JSON objects, stored values are strings; std::get throws when the body is
    // of the other kind.
    return std::get<nlohmann::ordered_json>(r.Body).at("message").get<std::string>();
  }

  fs::path dir_;
  std::shared_ptr<cachefile::CacheFile> cache_;
};

TEST_F(StorageRoutesTest, StoresJsonAndAnswersNullForNothing) {
  EXPECT_EQ(Get("k"), "null");
  EXPECT_EQ(setStorage(*cache_, "k", std::string("1")).Status, 204);
  EXPECT_EQ(Get("k"), "1");
  // The uneven spacing shows that the bytes come back as sent, not parsed and written anew.
  EXPECT_EQ(setStorage(*cache_, "k", std::string(R"({"a": [1, "x"]})")).Status, 204);
  EXPECT_EQ(Get("k"), R"({"a": [1, "x"]})");
  EXPECT_EQ(deleteStorage(*cache_, "k").Status, 204);
  EXPECT_EQ(Get("k"), "null");

  // One past the 64-byte limit: the write reports success, yet nothing is kept.
  const std::string longKey(65, 'k');
  EXPECT_EQ(setStorage(*cache_, longKey, std::string("1")).Status, 204);
  EXPECT_EQ(Get(longKey), "null");
}

TEST_F(StorageRoutesTest, RefusesBodiesThatAreNoJsonOrTooLarge) {
  for (const char* body : {"", "{", "1 2", "nope"}) {
    auto r = setStorage(*cache_, "k", std::string(body));
    EXPECT_EQ(r.Status, 400) << body;
    EXPECT_EQ(Message(r), "Body invalid") << body;
  }
  auto unread = setStorage(*cache_, "k", Result<std::string>(Fail(Error("unexpected EOF"))));
  EXPECT_EQ(unread.Status, 400);
  EXPECT_EQ(Message(unread), "unexpected EOF");

  // The quotes count: 1048574 letters plus 2 make exactly 1048576 bytes, and one more is refused.
  const std::string fits = "\"" + std::string(1048576 - 2, 'a') + "\"";
  EXPECT_EQ(setStorage(*cache_, "big", fits).Status, 204);
  auto tooLarge = setStorage(*cache_, "k", "\"" + std::string(1048577 - 2, 'a') + "\"");
  EXPECT_EQ(tooLarge.Status, 413);
  EXPECT_EQ(Message(tooLarge), "payload exceeds 1MB limit");
  EXPECT_EQ(Get("k"), "null");
}

}  // namespace
}  // namespace zelk::route
