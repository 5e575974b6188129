/*
 * Checks the path layout, the moves from older names and the orphan scan, the last two on real
 * files in a scratch directory. Touch plants the files, a function under test runs, and the test
 * looks at what exists afterwards or at the returned list. The layout test compares strings only.
 */
#include "app/profile/profile_paths.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/common/async/testing.h"
#include "app/common/crypto/crypto.h"

namespace zelk::app {
namespace {
namespace fs = std::filesystem;

class ProfilePaths : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "/profile_paths_" + std::to_string(::getpid());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Touch(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "x";
  }
  std::string dir_;
};

TEST_F(ProfilePaths, NamesTheFilesOfTheLayout) {
  EXPECT_EQ(profileDiskPath("/p", 999999), "/p/cf7a2b91e3d4086f.dat");
  EXPECT_EQ(profileDiskPath("/p", 1234), "/p/1234.yaml");
  EXPECT_EQ(legacySubscriptionProfileDiskPath("/p"), "/p/999999.yaml");
  EXPECT_EQ(subscriptionProvidersDirPath("/p"), "/p/providers/cf7a2b91e3d4086f");
  EXPECT_EQ(legacySubscriptionProvidersDirPath("/p"), "/p/providers/999999");
  EXPECT_EQ(getProvidersFilePathInner("/p", 7, "rules", "r@https://x"),
            "/p/providers/7/rules/" + ui::Md5Hex("r@https://x"));
}

TEST_F(ProfilePaths, MovesTheSubscriptionsOlderFiles) {
  Touch(legacySubscriptionProfileDiskPath(dir_));
  // A nested file shows that the directory moves with its contents.
  Touch(legacySubscriptionProvidersDirPath(dir_) + "/proxies/abc");
  ASSERT_TRUE(migrateLegacySubscriptionProfileFiles(dir_));
  EXPECT_TRUE(fs::exists(profileDiskPath(dir_, 999999)));
  EXPECT_FALSE(fs::exists(legacySubscriptionProfileDiskPath(dir_)));
  EXPECT_TRUE(fs::exists(subscriptionProvidersDirPath(dir_) + "/proxies/abc"));
  // Again: nothing left to move, and a newer document is never overwritten.
  Touch(legacySubscriptionProfileDiskPath(dir_));
  ASSERT_TRUE(migrateLegacySubscriptionProfileFiles(dir_));
  EXPECT_TRUE(fs::exists(legacySubscriptionProfileDiskPath(dir_)));

  Touch(dir_ + "/old");
  // The target's parents a and b do not exist yet; the move creates them.
  migrateLegacyProviderFile(dir_ + "/old", dir_ + "/a/b/new");
  EXPECT_TRUE(fs::exists(dir_ + "/a/b/new"));
  EXPECT_FALSE(fs::exists(dir_ + "/old"));
  migrateLegacyProviderFile(dir_ + "/missing", dir_ + "/c/new");  // ignored
  // A missing source returns before the target's directory is made.
  EXPECT_FALSE(fs::exists(dir_ + "/c"));
}

TEST_F(ProfilePaths, FindsTheFilesNoIdOwns) {
  std::string p = dir_ + "/profiles", scripts = dir_ + "/scripts";
  for (const char* f : {"/123.yaml", "/456.yaml", "/cf7a2b91e3d4086f.dat", "/providers/123/rules/x",
                        "/providers/789/proxies/y", "/providers/cf7a2b91e3d4086f/proxies/z"}) {
    Touch(p + f);
  }
  // Directories directly under profiles are not candidates, so this one must not appear in the
  // list.
  fs::create_directories(p + "/keepdir");
  Touch(scripts + "/5.js");
  Touch(scripts + "/6.js");
  auto orphans = ui::testing::Wait(shakingProfileTask({123, 999999}, {5}, dir_)).value();
  // Directory iteration has no fixed order, so the result is sorted before comparing.
  std::sort(orphans.begin(), orphans.end());
  // Id 456 is not listed, 789 matches no profile and is reported as one directory, and script 6 is
  // not in {5}.
  EXPECT_EQ(orphans, (std::vector<std::string>{p + "/456.yaml", p + "/providers/789", scripts + "/6.js"}));
  // Without the subscription profile its files are orphans too.
  auto without = shakeOrphanFiles({123, 456}, p, p + "/providers", {5, 6}, dir_ + "/none");
  // The scripts directory named here does not exist and adds nothing; 123 and 456 are now owned.
  std::sort(without.begin(), without.end());
  EXPECT_EQ(without, (std::vector<std::string>{p + "/cf7a2b91e3d4086f.dat", p + "/providers/789",
                                               p + "/providers/cf7a2b91e3d4086f"}));
}

}  // namespace
}  // namespace zelk::app
