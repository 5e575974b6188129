// The logs view's export goes through to the core's log lines: the file the user picks gets
// them, a cancelled dialog gives false, no dialog at all is a failure.
#include "app/actions/store/logs_action.h"

#include <filesystem>

#include <gtest/gtest.h>
#include <unistd.h>

#include "app/common/async/testing.h"
#include "app/common/file/file.h"
#include "app/paths/app_path.h"
#include "app/paths/file_chooser_testing.h"
#include "app/paths/picker.h"
#include "app/providers/core_lists.h"

namespace zelk::app {
namespace {

namespace fs = std::filesystem;

TEST(LogsAction, TheExportSavesTheCoreLinesWhereTheUserChoseOrReportsTheCancel) {
  const fs::path root = fs::temp_directory_path() / ("logs-action-" + std::to_string(::getpid()));
  fs::create_directories(root / "tmp");
  // Declared before the paths and the store, so it runs after both are destroyed, and also when an
  // ASSERT leaves the test early. The links must go because they hold a reference to the local
  // paths.
  struct Cleanup {
    fs::path root;
    ~Cleanup() {
      Logs::SetLinks({});
      fs::remove_all(root);
    }
  } cleanup{root};
  AppPath paths((root / "home").string(), (root / "tmp").string(), (root / "cache").string(),
                (root / "Downloads").string());
  auto chooser = std::make_shared<testing::FakeFileChooser>();
  Logs::SetLinks({.picker = std::make_shared<Picker>(chooser, (root / "Downloads").string()),
                  .paths = [&paths]() -> const AppPath& { return paths; }});

  ui::store::Container store;
  store.notifier(logsProvider).addLog(Log{LogLevel::error, "dial failed", "2026-05-01 10:00:00"});
  LogsAction& action = store.notifier(logsActionProvider);
  // Nothing in the test creates the out folder, so the content check also covers a destination
  // whose folder is not there beforehand.
  chooser->answer = (root / "out" / "core.log").string();
  auto saved = ui::testing::RunSync(action.exportLogs());
  // Three layers are checked in turn: the run finished in time, the export did not fail, and its
  // value is true for saved.
  ASSERT_TRUE(saved && *saved) << (saved ? saved->error().Text() : "timed out");
  EXPECT_TRUE(**saved);
  EXPECT_EQ(ui::ReadFileContent((root / "out" / "core.log").string()).value_or(""),
            "Log(logLevel: LogLevel.error, payload: dial failed, dateTime: 2026-05-01 10:00:00)");

  chooser->answer.reset();
  auto cancelled = ui::testing::RunSync(action.exportLogs());
  ASSERT_TRUE(cancelled && *cancelled);
  EXPECT_FALSE(**cancelled);
  // Both exports reached the dialog, so the false came from the cancel and not from skipping the
  // question.
  EXPECT_EQ(chooser->saves, 2);

  Logs::SetLinks({});
  auto failed = ui::testing::RunSync(action.exportLogs());
  // With the links cleared the export must still finish, and with an error: a hang would leave the
  // outer value empty.
  ASSERT_TRUE(failed);
  EXPECT_FALSE(*failed);
}

}  // namespace
}  // namespace zelk::app
