/*
 * Runs the path, file-helper and picker code against real files in a scratch folder made afresh
 * for each test. Paths are either given to the constructor or steered through XDG_DATA_HOME, which
 * belongs to the whole process and is therefore unset again at the end of the tests that set it.
 * Several tests build on their own earlier steps, with a folder or file made by one call deciding
 * the next, so their statements cannot be reordered.
 */
#include "app/paths/app_path.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "app/common/async/testing.h"
#include "app/common/file/safe_file.h"
#include "app/paths/file_chooser_testing.h"
#include "app/paths/picker.h"

namespace zelk::app {
namespace {

namespace fs = std::filesystem;

// Gives each test an empty root_ and removes it afterwards, whatever the test left inside.
class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time apart; tests within one process
    // reuse the same path in turn.
    root_ = fs::temp_directory_path() / ("zelk-paths-" + std::to_string(::getpid()));
    // Clears what an interrupted run with the same process id may have left; a missing folder is
    // no error here.
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(PathsTest, EveryFileHasItsPlaceUnderHome) {
  const std::string h = (root_ / "home").string();
  AppPath paths(h, "/tmp", (root_ / "cache").string(), std::nullopt);
  EXPECT_EQ(*paths.configFilePath(), h + "/config.yaml");
  EXPECT_EQ(*paths.databasePath(), h + "/database.sqlite");
  EXPECT_EQ(*paths.sharedPreferencesPath(), h + "/shared_preferences.json");
  EXPECT_EQ(*paths.getProvidersRootPath(), h + "/profiles/providers");
  EXPECT_EQ(*paths.getProfilePathForId(42), h + "/profiles/42.yaml");
  // Id 999999 has a fixed file name with its own extension, where 42 simply becomes 42.yaml. The
  // provider folder below uses the same name without the extension.
  EXPECT_EQ(*paths.getProfilePathForId(999999), h + "/profiles/cf7a2b91e3d4086f.dat");
  EXPECT_EQ(*paths.getScriptPath(7), h + "/scripts/7.js");
  EXPECT_EQ(*paths.downloadDirPath(), h);  // no download folder: home
  EXPECT_TRUE(paths.tempFilePath().starts_with("/tmp/temp"));
  // Two calls in a row must differ, so a caller may not expect to get the same name back by asking
  // again.
  EXPECT_NE(paths.tempFilePath(), paths.tempFilePath());
  // Only the ending is checked, because the folder is that of the test program and varies with the
  // build.
  EXPECT_TRUE(paths.corePath().ends_with("/ZelkCloudCore"));
  EXPECT_TRUE(std::regex_match(AppPath::logFileName(), std::regex("Zelk云_\\d{4}-\\d{2}-\\d{2}\\.log")));

  ASSERT_TRUE(paths.ensureProviderDirs(999999));
  ASSERT_TRUE(paths.ensureProviderDirs(999999));  // a second time changes nothing
  EXPECT_TRUE(fs::is_directory(h + "/profiles/providers/cf7a2b91e3d4086f/proxies"));
  EXPECT_TRUE(fs::is_directory(h + "/profiles/providers/cf7a2b91e3d4086f/rules"));
  std::ofstream(h + "/profiles/providers/x") << "file in the way";
}

TEST_F(PathsTest, TheSubscriptionProfileMovesToItsPresentName) {
  const std::string h = (root_ / "home").string();
  AppPath paths(h, "/tmp", h, std::nullopt);
  // Also creates the profiles folder, without which the stream on the next line could not open its
  // file.
  fs::create_directories(h + "/profiles/providers/999999");
  std::ofstream(h + "/profiles/999999.yaml") << "old";
  ASSERT_TRUE(paths.migrateLegacySubscriptionProfileStorage());
  EXPECT_TRUE(fs::exists(h + "/profiles/cf7a2b91e3d4086f.dat"));
  EXPECT_FALSE(fs::exists(h + "/profiles/999999.yaml"));
  EXPECT_TRUE(fs::is_directory(h + "/profiles/providers/cf7a2b91e3d4086f"));
  // Both present: nothing moves.
  std::ofstream(h + "/profiles/999999.yaml") << "older";
  // The first move left the new file in place, so this call must succeed without overwriting it or
  // removing the older one.
  ASSERT_TRUE(paths.migrateLegacySubscriptionProfileStorage());
  EXPECT_TRUE(fs::exists(h + "/profiles/999999.yaml"));
}

// Three lookups in a fixed order: the first finds only the launcher folder, the second creates the
// id's folder, and the third shows that the launcher folder then no longer counts.
TEST_F(PathsTest, HomeIsTheIdsFolderUnlessOnlyTheExecutablesExists) {
  ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
  fs::create_directories(root_ / "launcher");
  EXPECT_EQ(*ResolveAppFolder("XDG_DATA_HOME", ".local/share", "launcher"), (root_ / "launcher").string());
  // Nothing is named "other", so the id's folder is created here, which changes the answer for
  // "launcher" below.
  EXPECT_EQ(*ResolveAppFolder("XDG_DATA_HOME", ".local/share", "other"), (root_ / "com.zelk.cloud").string());
  EXPECT_TRUE(fs::is_directory(root_ / "com.zelk.cloud"));
  // Once the id's folder exists it wins.
  EXPECT_EQ(*ResolveAppFolder("XDG_DATA_HOME", ".local/share", "launcher"), (root_ / "com.zelk.cloud").string());
  ::unsetenv("XDG_DATA_HOME");
}

// The folders hold tokens and passwords: made 0700, and an earlier version's 0755 folder is
// narrowed at start.
TEST_F(PathsTest, TheApplicationsFoldersAreTheUsersAlone) {
  ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
  auto made = ResolveAppFolder("XDG_DATA_HOME", ".local/share", "other");
  ASSERT_TRUE(made);
  // The mask keeps the set-id and sticky bits too, so the mode must be exactly 0700.
  EXPECT_EQ(fs::status(*made).permissions() & fs::perms::all, fs::perms::owner_all);
  // Opens the existing folder to group and others, so that the next call has to take away 055 from
  // a folder it did not create.
  fs::permissions(*made, fs::perms(0755));
  ASSERT_TRUE(ResolveAppFolder("XDG_DATA_HOME", ".local/share", "other"));
  EXPECT_EQ(fs::status(*made).permissions() & fs::perms::all, fs::perms::owner_all);
  ::unsetenv("XDG_DATA_HOME");
}

TEST_F(PathsTest, SafeFileHelpersTakeMissingFilesInTheirStride) {
  const std::string deep = (root_ / "a/b/c.txt").string();
  // Neither a nor a/b exists yet, so the write has to create the parent folders as well.
  ASSERT_TRUE(ui::safeWriteAsString(deep, "hello"));
  auto info = ui::getFileInfo(deep);
  ASSERT_TRUE(info && *info);
  EXPECT_EQ((*info)->size, 5u);
  EXPECT_TRUE((*info)->modified);
  ::timespec times[2] = {{86400, 0}, {86400, 0}};  // 2 January 1970
  // The second entry sets the modification time, which is the one read back below; the first is
  // the access time.
  ASSERT_EQ(::utimensat(AT_FDCWD, deep.c_str(), times, 0), 0);
  EXPECT_FALSE((*ui::getFileInfo(deep))->modified);  // a 1970 time reads as none
  // The star opens the result, so what is tested is the inner value: a missing file is a success
  // that holds nothing.
  EXPECT_FALSE(*ui::getFileInfo((root_ / "missing").string()));

  const std::string missing = (root_ / "x/src").string();
  // A missing source counts as success: it is created empty, along with its folder, and no
  // destination appears.
  ASSERT_TRUE(ui::safeCopy(missing, (root_ / "y/dst").string()));
  EXPECT_TRUE(fs::exists(missing));  // created empty
  EXPECT_FALSE(fs::exists(root_ / "y/dst"));
  ASSERT_TRUE(ui::safeCopy(deep, (root_ / "y/dst").string()));
  EXPECT_EQ(fs::file_size(root_ / "y/dst"), 5u);

  ASSERT_TRUE(ui::safeDelete((root_ / "nothing").string()));
  // The folder still holds b/c.txt, so this deletion has to be recursive, unlike the single-file
  // one above.
  ASSERT_TRUE(ui::safeDeletePath((root_ / "a").string()));
  EXPECT_FALSE(fs::exists(root_ / "a"));
}

}  // namespace
}  // namespace zelk::app

namespace zelk::app {
namespace {

// The picker runs against a fake dialog that stores nothing itself, so a file found at the chosen
// place was written by the picker.
TEST_F(PathsTest, SavedFilesLandWhereTheUserChoseAndTheTemporaryFileGoes) {
  auto chooser = std::make_shared<testing::FakeFileChooser>();
  Picker picker(chooser, (root_ / "Downloads").string());
  // The "out dir" folder does not exist yet, and the space in its name must survive the conversion
  // from URI to path.
  chooser->answer = "file://" + (root_ / "out dir/logs.txt").string();
  const std::string temp = (root_ / "temp123").string();
  ASSERT_TRUE(ui::safeWriteAsString(temp, "line 1\n"));
  auto saved = ui::testing::RunSync(picker.saveFileWithPath("logs.txt", temp));
  // Three layers are checked: the task ran, the save succeeded, and a location was chosen.
  // Cancelling empties only the innermost.
  ASSERT_TRUE(saved && *saved && **saved);
  EXPECT_EQ(chooser->suggested, "logs.txt");
  EXPECT_EQ(chooser->startDir, (root_ / "Downloads").string());
  EXPECT_EQ(chooser->bytes, "line 1\n");
  // Six characters and the newline make 7 bytes.
  EXPECT_EQ(fs::file_size(root_ / "out dir/logs.txt"), 7u);
  EXPECT_FALSE(fs::exists(temp));

  chooser->answer.reset();  // cancelled: none, and the temporary file is still deleted
  // The first save deleted the temporary file, so it is written again for the cancelled case.
  ASSERT_TRUE(ui::safeWriteAsString(temp, "x"));
  auto cancelled = ui::testing::RunSync(picker.saveFileWithPath("a", temp));
  EXPECT_FALSE(**cancelled);
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(LocalPathOf("https://example.com/x"), std::nullopt);
  EXPECT_EQ(LocalPathOf("file:///tmp/a%20b"), std::optional<std::string>("/tmp/a b"));
}

}  // namespace
}  // namespace zelk::app
