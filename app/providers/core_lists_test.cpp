// The core's bounded lists: masked log lines, the oldest entries dropped, nothing after
// disposal; the log lines exported through the save dialog.
#include "app/providers/core_lists.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <unistd.h>

#include "app/common/async/testing.h"
#include "app/common/file/file.h"
#include "app/common/utils/sensitive.h"
#include "app/paths/app_path.h"
#include "app/paths/file_chooser_testing.h"
#include "app/paths/picker.h"

namespace zelk::app {
namespace {

TEST(CoreLists, LinesAreMaskedAndTheOldestDropOut) {
  ui::store::Container store;
  auto& logs = store.notifier(logsProvider);
  // The line carries both a host name and an address, so the filter has something to mask.
  const std::string line = "dial example.com:443 via 203.0.113.25 failed";
  logs.addLog(Log{LogLevel::warning, line, "2026-01-01 00:00:00"});
  ASSERT_EQ(store.read(logsProvider).size(), 1u);
  EXPECT_EQ(store.read(logsProvider)[0].payload, ui::filterSensitiveDomains(line));
  // The comparison with the filter's own output would also hold if the filter changed nothing, so
  // the host is looked for separately.
  EXPECT_EQ(store.read(logsProvider)[0].payload.find("example.com"), std::string::npos);
  EXPECT_EQ(store.read(logsProvider)[0].logLevel, LogLevel::warning);
  for (size_t i = 1; i <= Logs::kCapacity; ++i) logs.addLog(Log{LogLevel::info, "line " + std::to_string(i), ""});
  EXPECT_EQ(store.read(logsProvider).size(), Logs::kCapacity);
  EXPECT_EQ(store.read(logsProvider)[0].payload, "line 1");

  int heard = 0;
  auto sub = store.listen(requestsProvider, [&](auto, auto&) { ++heard; });
  auto& requests = store.notifier(requestsProvider);
  std::vector<TrackerInfo> batch;
  // The inclusive bound gives 2001 records with ids 0 to 2000; the limit of 2000 drops id 0, which
  // leaves "1" in front.
  for (size_t i = 0; i <= Requests::kCapacity; ++i) batch.push_back(TrackerInfo{.id = std::to_string(i)});
  requests.addRequests(std::move(batch));
  EXPECT_EQ(heard, 1);  // one change for the whole batch
  EXPECT_EQ(store.read(requestsProvider).size(), Requests::kCapacity);
  EXPECT_EQ(store.read(requestsProvider)[0].id, "1");
  // An empty batch returns before it touches back() or setValue, so the count stays at one.
  requests.addRequests({});
  EXPECT_EQ(heard, 1);
}

// Gives each export test a directory tree of its own and a fake save dialog, both installed
// through the process-wide log links. The process id in the directory name keeps test processes
// that run at the same time apart.
class LogExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("log-export-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root_ / "tmp");
    paths_ = std::make_unique<AppPath>((root_ / "home").string(), (root_ / "tmp").string(), (root_ / "cache").string(),
                                       (root_ / "Downloads").string());
    // The paths callback captures this, so these links must not outlive the fixture; TearDown
    // clears them.
    Logs::SetLinks({.picker = std::make_shared<Picker>(chooser_, (root_ / "Downloads").string()),
                    .paths = [this]() -> const AppPath& { return *paths_; }});
  }
  void TearDown() override {
    // Cleared before the fixture goes away, since the static links would otherwise keep a callback
    // to a destroyed object.
    Logs::SetLinks({});
    std::filesystem::remove_all(root_);
  }
  // An unreadable file gives a marker text, so a missing export shows up in the failed comparison
  // instead of passing for an empty file.
  static std::string Read(const std::filesystem::path& p) {
    return ui::ReadFileContent(p.string()).value_or("<unreadable>");
  }

  std::filesystem::path root_;
  std::unique_ptr<AppPath> paths_;
  // Shared with the Picker, so a test can set the answer beforehand and read the suggested name
  // and the save count afterwards.
  std::shared_ptr<testing::FakeFileChooser> chooser_ = std::make_shared<testing::FakeFileChooser>();
};

TEST_F(LogExportTest, TheMaskedLinesLandWhereTheUserChoseUnderTheDaysName) {
  ui::store::Container store;
  auto& logs = store.notifier(logsProvider);
  logs.addLog(Log{LogLevel::warning, "dial example.com via 203.0.113.25 failed", "2026-05-01 10:00:00"});
  logs.addLog(Log{LogLevel::info, "connected", "2026-05-01 10:00:01"});
  // Neither the fixture nor the test creates the "chosen" directory, so the expected content also
  // depends on the save creating it.
  const auto target = root_ / "chosen" / "zelk.log";
  chooser_->answer = target.string();

  auto saved = ui::testing::RunSync(logs.exportLogs());
  // Three layers are unwrapped: RunSync's result is empty on a timeout, the Result inside it
  // carries an error, and the bool within tells saved from cancelled.
  ASSERT_TRUE(saved && *saved) << (saved ? saved->error().Text() : "timed out");
  EXPECT_TRUE(**saved);
  EXPECT_EQ(chooser_->suggested, AppPath::logFileName());
  // Records are joined by a newline with none after the last one. The first payload goes through
  // the filter here as well, so the test does not depend on how the mask looks.
  const std::string expected = "Log(logLevel: LogLevel.warning, payload: " +
                               ui::filterSensitiveDomains("dial example.com via 203.0.113.25 failed") +
                               ", dateTime: 2026-05-01 10:00:00)\nLog(logLevel: LogLevel.info, payload: connected, "
                               "dateTime: 2026-05-01 10:00:01)";
  EXPECT_EQ(Read(target), expected);
  EXPECT_EQ(Read(target).find("example.com"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_empty(root_ / "tmp")) << "the temporary file is gone";
}

TEST_F(LogExportTest, ACancelledDialogGivesFalseAndNoChooserIsAnError) {
  ui::store::Container store;
  store.notifier(logsProvider).addLog(Log{LogLevel::info, "x", ""});
  // The chooser has no answer set, which counts as a cancelled dialog: the export succeeds with
  // false, and its temporary file is removed all the same.
  auto cancelled = ui::testing::RunSync(store.notifier(logsProvider).exportLogs());
  ASSERT_TRUE(cancelled && *cancelled);
  EXPECT_FALSE(**cancelled);
  EXPECT_EQ(chooser_->saves, 1);
  EXPECT_TRUE(std::filesystem::is_empty(root_ / "tmp"));

  // Cleared links leave the picker null, so the export fails before it encodes a line or asks for
  // a path.
  Logs::SetLinks({});
  auto failed = ui::testing::RunSync(store.notifier(logsProvider).exportLogs());
  ASSERT_TRUE(failed);
  EXPECT_FALSE(*failed);
}

}  // namespace
}  // namespace zelk::app
