/*
 * Runs the update flow against a view that records calls and gives preset answers. The first test
 * covers the choice between notice, browser and download dialog; the second lets the flow start a
 * real script and checks when the application exits. The records add up over all runs on one view,
 * so later checks include earlier runs.
 */
#include "app/update/update_flow.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/common/async/testing.h"

namespace zelk::app {
namespace {

namespace fs = std::filesystem;

// The window's side: records what the flow shows, answers the dialogs as told.
class ScriptedView : public UpdateFlowView {
 public:
  void notice(std::string text) override { notices.push_back(std::move(text)); }
  bool openInBrowser(const std::string& link) override {
    browsed.push_back(link);
    return browserWorks;
  }
  // Ignores the run it is given, so nothing is fetched. The preset path is the answer, and an
  // empty one acts as a user who cancelled.
  ui::Task<std::optional<std::string>> downloadDialog(std::string fileName, DownloadRun) override {
    dialogFiles.push_back(fileName);
    co_return downloaded;
  }
  ui::Task<Completion> completionDialog(bool force) override {
    forced.push_back(force);
    co_return choice;
  }
  void exitApplication() override { ++exits; }

  bool browserWorks = true;
  std::optional<std::string> downloaded;
  Completion choice = Completion::later;
  std::vector<std::string> notices, browsed, dialogFiles;
  std::vector<bool> forced;
  int exits = 0;
};

TEST(UpdateFlow, ChoosesBetweenTheBrowserAndTheDownload) {
  const std::string sha(64, 'a');
  ScriptedView view;
  // An assertion that fails in here leaves only this lambda, so the test goes on with its next
  // step.
  auto run = [&](std::string link, std::optional<std::string> digest) {
    ASSERT_TRUE(ui::testing::RunSync(handleAppUpdateDownload(view, link, true, "2.0 rc", digest, {})));
  };
  run("  ", sha);
  EXPECT_EQ(view.notices, std::vector<std::string>{"Update API did not provide download link for Linux platform"});
  run("https://h/release-notes", sha);
  run("http://h/Zelk.AppImage", sha);
  run("https://h/Zelk.AppImage", std::nullopt);  // nothing to verify it with: the browser
  EXPECT_EQ(view.browsed,
            (std::vector<std::string>{"https://h/release-notes", "http://h/Zelk.AppImage", "https://h/Zelk.AppImage"}));
  view.browserWorks = false;
  run("https://h/page", sha);
  EXPECT_EQ(view.notices.back(), "Unable to open link");
  EXPECT_TRUE(view.dialogFiles.empty());

  run("https://h/get?download=setup.deb", sha);  // cancelled in the dialog
  run("https://h/dl/Zelk.AppImage", sha);
  EXPECT_EQ(view.dialogFiles, (std::vector<std::string>{"setup.deb", "Zelk.AppImage"}));
  // The completion dialog records each call in forced. It stays empty because downloaded is not
  // set in this test, so the flow ends at the download dialog.
  EXPECT_TRUE(view.forced.empty());
}

TEST(UpdateFlow, InstallNowStartsTheInstallerThenExits) {
  const std::string dir = ::testing::TempDir() + "/update_flow_" + std::to_string(::getpid());
  fs::create_directories(dir);
  ScriptedView view;
  view.downloaded = dir + "/Zelk.AppImage";
  // The flow starts the installer itself and not through the view, so the path must lead to a
  // script that can run.
  std::ofstream(*view.downloaded) << "#!/bin/sh\ntrue\n";
  view.choice = UpdateFlowView::Completion::install;
  ASSERT_TRUE(ui::testing::RunSync(
      handleAppUpdateDownload(view, "https://h/Zelk.AppImage", false, "2", std::string(64, 'a'), {})));
  EXPECT_EQ(view.forced, std::vector<bool>{false});
  EXPECT_EQ(view.exits, 1);

  fs::remove(*view.downloaded);  // gone before it could start: a notice, and no exit
  ASSERT_TRUE(ui::testing::RunSync(
      handleAppUpdateDownload(view, "https://h/Zelk.AppImage", true, "2", std::string(64, 'a'), {})));
  // Still the one exit of the first run: a failed start must not add another.
  EXPECT_EQ(view.exits, 1);
  EXPECT_EQ(view.notices, std::vector<std::string>{"Update: installer file not found: " + *view.downloaded});
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zelk::app
