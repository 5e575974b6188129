// The update dialogs in a window on the virtual display, pressed with the X server's pointer:
// the announcement (forced or not), and the whole flow against a local server: the installer
// downloaded with its progress and kept after "Install later", and a download that never ends
// cancelled. The pictures are kept under shots/ and checked.
#include <gtest/gtest.h>
#include <gtkmm/button.h>
#include <gtkmm/init.h>
#include <gtkmm/window.h>
#include <stdlib.h>

#include <filesystem>

#include "app/http/test_server.h"
#include "app/l10n/l10n.h"
#include "app/pages/page_picture_testing.h"
#include "app/pages/settings/app_update_dialogs.h"
#include "app/update/installer.h"
#include "app/widgets/testing/main_loop_testing.h"
// Last: Xlib's macros clash with names in the headers above.
#include "app/widgets/testing/window_testing.h"
#include "app/widgets/testing/x_keyboard_testing.h"
#include "app/widgets/testing/x_pointer_testing.h"

namespace zelk::app::settings_pages {
namespace {

using app::testing::Pump;
using app::testing::WaitUntil;

TEST(AppUpdateTexts, BadgeNotesProgressAndFileName) {
  AppLocalizations::load("en");
  EXPECT_EQ(UpdateVersionBadge("1.2.3"), "v1.2.3");
  // A version that already starts with v or V gets no second one.
  EXPECT_EQ(UpdateVersionBadge("V2.0"), "V2.0");
  EXPECT_EQ(UpdateVersionBadge("v2.0"), "v2.0");
  // Blanks alone count as no version, and the badge falls back to words.
  EXPECT_EQ(UpdateVersionBadge("  "), "New version");
  EXPECT_EQ(UpdateNotesText(" \n"), "New version available");
  EXPECT_EQ(UpdateNotesText("fixes"), "fixes");
  constexpr int64_t MiB = 1024 * 1024;
  // No length announced: 20 MiB shows 55%, from 37.5 MiB on 90%; nothing received keeps it.
  EXPECT_DOUBLE_EQ(UpdateProgress(0, 20 * MiB, 0), 0.55);
  // 75 * MiB / 2 is 37.5 MiB in whole numbers. The line after it shows that 0.9 is also the limit:
  // 200 MiB of unknown length still do not look finished.
  EXPECT_DOUBLE_EQ(UpdateProgress(0, 75 * MiB / 2, 0), 0.9);
  EXPECT_DOUBLE_EQ(UpdateProgress(0, 200 * MiB, 0), 0.9);
  EXPECT_DOUBLE_EQ(UpdateProgress(0.3, 0, 0), 0.3);
  EXPECT_DOUBLE_EQ(UpdateProgress(0, 50, 200), 0.25);
  // More bytes than announced, 300 of 200, give 1.0 and not 1.5.
  EXPECT_DOUBLE_EQ(UpdateProgress(0, 300, 200), 1.0);
  // The blank and both brackets each turn into an underscore, while the dots stay, so " (" gives
  // two in a row.
  EXPECT_EQ(installerFallbackName("1.2.3 (beta)"), "Zelk云_1.2.3__beta_.AppImage");
}

// Gives each test a window of its own with a modal host, and a fresh directory for downloads. The
// tests start a dialog as a coroutine, wait until it is open, press its buttons and then wait for
// the coroutine's result.
class AppUpdateDialogsTest : public ::testing::Test {
 protected:
  // Registers gtkmm's wrapper types once for the suite, before SetUp makes the first widget.
  static void SetUpTestSuite() { Gtk::init_gtkmm_internals(); }
  void SetUp() override {
    // The tests find buttons and texts by their English words, so the catalogue has to be loaded
    // before a dialog is built.
    AppLocalizations::load("en");
    app::testing::PublishTestTheme();
    page_ = Gtk::make_managed<Gtk::Box>();
    // A failed ASSERT in SetUp makes gtest skip the test body, which uses the host without
    // checking it.
    ASSERT_TRUE(hosted_.Show(*page_, 800, 600));
    // mkdtemp writes the unique name over the X characters, so it needs a writable array and not a
    // literal.
    char dir[] = "/tmp/update-dialogs-XXXXXX";
    ASSERT_TRUE(::mkdtemp(dir));
    dir_ = dir;
  }
  void TearDown() override {
    hosted_.Close();
    std::filesystem::remove_all(dir_);
  }
  // The mapped button of the top layer that shows `label`.
  Gtk::Button* Button(const std::string& label) {
    // Null stands both for no open layer and for no such button, so the tests can wait on the
    // result and dereference it only after that.
    if (!host_->top()) return nullptr;
    std::vector<Gtk::Button*> buttons;
    app::testing::MappedOfKind(*host_->top(), buttons);
    for (Gtk::Button* b : buttons) {
      if (std::string(b->get_label()) == label) return b;
      // A button that holds an icon or another widget may have no label text, so its accessible
      // name is tried as well.
      if (widgets::AccessibleNameOf(*b) == label) return b;
    }
    return nullptr;
  }
  bool Shows(const std::string& text) {
    return host_->top() && pages::testing::Shows(pages::testing::ShownTexts(*host_->top()), text);
  }
  // Used in failure messages: a wait that ran out then tells what the dialog was showing.
  std::string TopTexts() {
    std::string all;
    if (host_->top())
      for (const std::string& t : pages::testing::ShownTexts(*host_->top())) all += t + " | ";
    return all;
  }
  // Asks for exactly one layer whose value() has reached 1, so that no button is pressed before
  // that. The count comes first because top() may be null.
  bool Open() { return host_->layerCount() == 1 && host_->top()->value() >= 1; }
  void Click(Gtk::Widget& w) { app::testing::PressAt(window_->gobj(), w.gobj()); }

  Gtk::Box* page_ = nullptr;
  app::testing::HostedWindow hosted_;
  // References to the pointers inside hosted_, so whatever Show puts there is seen under these
  // names. hosted_ has to be declared before them.
  std::unique_ptr<widgets::ModalHost>& host_ = hosted_.host;
  std::unique_ptr<Gtk::Window>& window_ = hosted_.window;
  std::string dir_;
};

TEST_F(AppUpdateDialogsTest, TheAnnouncementOffersLaterUnlessTheUpdateIsForced) {
  // The outer optional tells whether the dialog has ended, the inner one holds its answer. A
  // dialog still open and one closed without a choice thus stay distinct.
  std::optional<std::optional<AppUpdateDiscoverResult>> answer;
  // The coroutine runs on while the test waits in WaitUntil, and writes through the pointer at its
  // end, so answer has to live until then.
  ui::Spawn([](widgets::ModalHost& h, auto* out) -> ui::Task<void> {
    *out = co_await showAppUpdateDiscoverDialog(h, "Faster start\nFixes", /*force=*/false, "1.2.3");
  }(*host_, &answer));
  ASSERT_TRUE(WaitUntil([&] { return Open() && Button("Later"); }));
  EXPECT_TRUE(Shows("Discover the new version"));
  EXPECT_TRUE(Shows("v1.2.3"));
  EXPECT_TRUE(Shows("Faster start\nFixes"));
  const auto shot = pages::testing::Draw(*host_, "update-discover");
  Click(*Button("Later"));
  ASSERT_TRUE(WaitUntil([&] { return answer.has_value(); }));
  EXPECT_EQ(*answer, AppUpdateDiscoverResult::later);
  // The layer may still be closing when the answer arrives. It has to be gone before the next
  // dialog, because Open accepts one layer only.
  ASSERT_TRUE(WaitUntil([&] { return host_->layerCount() == 0; }));

  // Forced: no "Later", and neither Escape nor a tap outside closes it.
  answer.reset();
  ui::Spawn([](widgets::ModalHost& h, auto* out) -> ui::Task<void> {
    *out = co_await showAppUpdateDiscoverDialog(h, "", /*force=*/true, "");
  }(*host_, &answer));
  ASSERT_TRUE(WaitUntil([&] { return Open() && Button("Update"); }));
  EXPECT_EQ(Button("Later"), nullptr);
  // The empty version and notes passed above show as the fallback words.
  EXPECT_TRUE(Shows("New version"));
  EXPECT_TRUE(Shows("New version available"));
  (void)pages::testing::Draw(*host_, "update-discover-forced");
  app::testing::PressKey(XK_Escape);
  app::testing::XPointer pointer(window_->gobj());
  // Near the window's corner, outside the dialog.
  pointer.move(20, 20, 50);
  pointer.button(1, true, 20);
  pointer.button(1, false, 200);
  // Had Escape or the press outside closed the dialog, the coroutine would have ended and set the
  // answer.
  EXPECT_FALSE(answer.has_value());
  EXPECT_EQ(host_->layerCount(), 1u);
  Click(*Button("Update"));
  ASSERT_TRUE(WaitUntil([&] { return answer.has_value(); }));
  EXPECT_EQ(*answer, AppUpdateDiscoverResult::update);
}

// The dialogs of the flow over the real download of the installer operations (the flow's own
// choices, an https link with a published SHA-256, are the update flow's tests).
UpdateFlowView::DownloadRun Downloader(std::string link, InstallerDownload options) {
  // The link and options are captured by value, since the dialog calls this function after
  // Downloader has returned. The file name is fixed so that the tests know the path to expect.
  return [link, options](std::shared_ptr<CancelToken> token, InstallerProgress progress) {
    return downloadInstallerFile(std::move(token), std::move(progress), "zelk.AppImage", link, options);
  };
}

TEST_F(AppUpdateDialogsTest, TheInstallerIsDownloadedWithItsProgressAndKeptForLater) {
  const std::string body = "installer-bytes";
  // The handler refers to body, which is therefore declared before the server and outlives it.
  testing::TestHttpServer server([&](const std::string&) { return testing::TestHttpServer::Reply(200, body); });
  DialogUpdateFlowView view(*host_, [] {});
  InstallerDownload options;
  // Lies under the test's own directory, so TearDown removes the installer too.
  options.updatesDir = dir_ + "/updates";
  options.userAgent = "test";
  // sha256sum of "installer-bytes".
  options.sha256 = "204676736cea68d6411da9d3aa3fab0a5e70b023ba30cd560cfa9c8e7250f4df";
  // Set once the download dialog has ended; the inner optional is the file's path, or none if
  // there is no file.
  std::optional<std::optional<std::string>> path;
  std::optional<UpdateFlowView::Completion> choice;
  ui::Spawn([](DialogUpdateFlowView& v, UpdateFlowView::DownloadRun run, auto* p, auto* c) -> ui::Task<void> {
    *p = co_await v.downloadDialog("zelk.AppImage", std::move(run));
    // The completion dialog follows in the same coroutine, and only when the download gave a path.
    if (*p) *c = co_await v.completionDialog(/*force=*/false);
  }(view, Downloader(server.url("/zelk.AppImage"), options), &path, &choice));
  // The longer limit leaves room for a real transfer over HTTP.
  ASSERT_TRUE(WaitUntil([&] { return path.has_value(); }, 20000)) << "the download finishes: " << TopTexts();
  // An ASSERT, because the next line reads the inner optional, which must not be empty there.
  ASSERT_TRUE(*path) << "the dialog closes with the file";
  EXPECT_EQ(**path, dir_ + "/updates/zelk.AppImage");
  ASSERT_TRUE(WaitUntil([&] { return Open() && Shows("Download complete") && Button("Install later"); })) << TopTexts();
  EXPECT_TRUE(Shows("Downloaded zelk.AppImage"));
  EXPECT_TRUE(Shows("Please exit the app and install manually"));
  EXPECT_TRUE(Button("Exit and install"));
  EXPECT_TRUE(Button("Open containing folder"));
  (void)pages::testing::Draw(*host_, "update-downloaded");
  Click(*Button("Install later"));
  ASSERT_TRUE(WaitUntil([&] { return choice.has_value(); }));
  EXPECT_EQ(*choice, UpdateFlowView::Completion::later);
  // "Install later" closes the dialog but leaves the file in place.
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/updates/zelk.AppImage"));

  // Forced: no "Install later", and Escape does not close it.
  choice.reset();
  // Shows the completion dialog by itself on the same view, with no second download.
  ui::Spawn([](DialogUpdateFlowView& v, auto* c) -> ui::Task<void> {
    *c = co_await v.completionDialog(/*force=*/true);
  }(view, &choice));
  ASSERT_TRUE(WaitUntil([&] { return host_->layerCount() == 1 && Open() && Button("Exit and install"); }));
  EXPECT_EQ(Button("Install later"), nullptr);
  app::testing::PressKey(XK_Escape);
  // The main loop has to run for a while here; otherwise the check below would pass before the key
  // had any chance to act.
  Pump(200);
  EXPECT_FALSE(choice.has_value());
  // In the forced dialog this button is a way out too: it ends the dialog with openFolder.
  Click(*Button("Open containing folder"));
  ASSERT_TRUE(WaitUntil([&] { return choice.has_value(); }));
  EXPECT_EQ(*choice, UpdateFlowView::Completion::openFolder);
}

TEST_F(AppUpdateDialogsTest, CancelClosesTheDownloadAtOnceAndNothingFollows) {
  // The server answers nothing: the download waits until it is cancelled.
  testing::TestHttpServer server([](const std::string&) -> std::optional<std::string> { return std::nullopt; });
  DialogUpdateFlowView view(*host_, [] {});
  InstallerDownload options;
  options.updatesDir = dir_ + "/updates";
  std::optional<std::optional<std::string>> path;
  ui::Spawn([](DialogUpdateFlowView& v, UpdateFlowView::DownloadRun run, auto* p) -> ui::Task<void> {
    *p = co_await v.downloadDialog("zelk.AppImage", std::move(run));
  }(view, Downloader(server.url("/zelk.AppImage"), options), &path));
  ASSERT_TRUE(WaitUntil([&] { return Open() && Shows("Downloading") && Button("Cancel"); })) << TopTexts();
  EXPECT_TRUE(Shows("Please wait..."));
  // Nothing has been received, so the progress is still at its start.
  EXPECT_TRUE(Shows("0%"));
  Pump(300);
  (void)pages::testing::Draw(*host_, "update-downloading");
  // Not dismissed by Escape.
  app::testing::PressKey(XK_Escape);
  // Runs the loop so that the key is handled before the layers are counted.
  Pump(200);
  EXPECT_EQ(host_->layerCount(), 1u);
  Click(*Button("Cancel"));
  // Waits for both: the coroutine has its result, and the layer is gone from the host.
  ASSERT_TRUE(WaitUntil([&] { return path.has_value() && host_->layerCount() == 0; }));
  // The dialog has ended, but the inner optional is empty: there is no file.
  EXPECT_FALSE(*path);
  Pump(500);  // the cancelled download's end changes nothing
  EXPECT_EQ(host_->layerCount(), 0u);
}

TEST_F(AppUpdateDialogsTest, AFailedDownloadShowsItsErrorUntilCancel) {
  // The 404 makes the download fail by itself, with the cancel token untouched.
  testing::TestHttpServer server([](const std::string&) { return testing::TestHttpServer::Reply(404, "gone"); });
  DialogUpdateFlowView view(*host_, [] {});
  InstallerDownload options;
  options.updatesDir = dir_ + "/updates";
  std::optional<std::optional<std::string>> path;
  ui::Spawn([](DialogUpdateFlowView& v, UpdateFlowView::DownloadRun run, auto* p) -> ui::Task<void> {
    *p = co_await v.downloadDialog("zelk.AppImage", std::move(run));
  }(view, Downloader(server.url("/zelk.AppImage"), options), &path));
  // The failure is recognised by "Please wait..." having gone while "Downloading" is still there,
  // so the test does not depend on the wording of the error.
  ASSERT_TRUE(WaitUntil([&] { return Open() && !Shows("Please wait...") && Shows("Downloading"); }, 20000))
      << TopTexts();
  (void)pages::testing::Draw(*host_, "update-download-failed");
  // The path is unset as long as downloadDialog has not returned, so a failure alone does not end
  // the coroutine.
  EXPECT_FALSE(path.has_value()) << "the dialog stays open";
  Click(*Button("Cancel"));
  ASSERT_TRUE(WaitUntil([&] { return path.has_value() && host_->layerCount() == 0; }));
  // After a failure, Cancel gives the same result as during a download: no path.
  EXPECT_FALSE(*path);
}

}  // namespace
}  // namespace zelk::app::settings_pages
