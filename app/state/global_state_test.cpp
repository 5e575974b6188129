/*
 * Exercises the global state's notices, dialogs, guarded runs, User-Agent texts and the recovery
 * from a damaged preferences file. The fixture plugs a recording presenter into the shared global
 * state, and a test answers a dialog by completing the completer the presenter kept for it. A
 * dialog's future therefore stays pending until the test acts, which lets the checks look at the
 * state in between. The global state outlives each test, so what a later check relies on has to be
 * set or cleared first.
 */
#include "app/state/global_state.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/common/async/testing.h"
#include "app/state/failed_preferences.h"

namespace zelk::app {
namespace {

using ui::testing::RunLoopUntil;
using ui::testing::RunSync;

// Records what it is asked to show and leaves the answers to the test. With context set to false
// it plays a UI that cannot show anything.
class FakePresenter : public Presenter {
 public:
  bool context = true;
  std::vector<std::string> notes;
  std::vector<Dialog> dialogs;
  // One completer per shown dialog, at the same index as in dialogs as long as the test does not
  // clear this list.
  std::vector<ui::Completer<std::optional<bool>>> open;
  bool hasContext() const override { return context; }
  bool notify(const std::string& m) override {
    notes.push_back(m);
    return true;
  }
  ui::Future<std::optional<bool>> showDialog(Dialog d, bool) override {
    dialogs.push_back(std::move(d));
    open.emplace_back();
    return open.back().future();
  }
  std::vector<InputDialog> inputs;
  std::vector<bool> inputDismissible;
  std::vector<ui::Completer<std::optional<std::string>>> openInputs;
  ui::Future<std::optional<std::string>> showInputDialog(InputDialog d, bool dismissible) override {
    inputs.push_back(std::move(d));
    inputDismissible.push_back(dismissible);
    openInputs.emplace_back();
    return openInputs.back().future();
  }
};

// Collects the printed lines for its own lifetime. The sink captures this, so the destructor must
// put the previous sink back before the vector goes away.
class Lines {
 public:
  Lines() {
    old_ = ui::commonPrint().SetSink([this](ui::PrintLevel l, const std::string& t) { lines.emplace_back(l, t); });
  }
  ~Lines() { ui::commonPrint().SetSink(old_); }
  std::vector<std::pair<ui::PrintLevel, std::string>> lines;

 private:
  ui::CommonPrint::Sink old_;
};

class GlobalStateTest : public ::testing::Test {
 protected:
  // Each test gets a new presenter; TearDown takes it out again so that its notes and context flag
  // do not reach the next test.
  void SetUp() override { globalState().SetPresenter(presenter_); }
  void TearDown() override { globalState().SetPresenter(nullptr); }
  std::shared_ptr<FakePresenter> presenter_ = std::make_shared<FakePresenter>();
};

// Gives a factory, as each run needs a task of its own. The closure must outlive the task, because
// a lambda coroutine reads its captures through the closure and not from its own frame.
std::function<ui::Task<ui::Result<int>>()> Failing(std::string message) {
  return [message]() -> ui::Task<ui::Result<int>> { co_return ui::Fail(ui::Error::State(message)); };
}

TEST_F(GlobalStateTest, NotifierSuppressesEmptyProfileMessages) {
  Lines log;
  globalState().showNotifier("");
  globalState().showNotifier("Update failed: getConfig has no proxies in it");
  globalState().showNotifier("REFUSE TO PERSIST SN2 wire ciphertext as local config");
  EXPECT_TRUE(presenter_->notes.empty());
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(
      log.lines[0],
      std::make_pair(ui::PrintLevel::debug,
                     std::string("suppressed empty-profile notifier: Update failed: getConfig has no proxies in it")));
  globalState().showNotifier("hello");
  EXPECT_EQ(presenter_->notes, std::vector<std::string>{"hello"});
  presenter_->context = false;
  globalState().showNotifier("unseen");
  // Still only "hello": without a context the text never reaches the presenter.
  EXPECT_EQ(presenter_->notes.size(), 1u);
}

TEST_F(GlobalStateTest, MessageDialogButtonsAndResult) {
  auto f = globalState().showMessage("body", std::nullopt, /*cancelable=*/false);
  ASSERT_EQ(presenter_->dialogs.size(), 1u);
  // A missing title becomes "tip", and a message that cannot be cancelled has the confirm button
  // alone.
  EXPECT_EQ(presenter_->dialogs[0], (Dialog{"tip", "body", {{"Confirm", true}}}));
  presenter_->open[0].Complete(true);
  auto r = ui::testing::Wait(f);
  // Two layers are checked before the value is read: that the wait gave a result, and that the
  // result is a success.
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, std::optional<bool>(true));
  globalState().showMessage("b", "T", true, "Go");
  EXPECT_EQ(presenter_->dialogs[1], (Dialog{"T", "b", {{"Cancel", false}, {"Go", true}}}));
  presenter_->open[1].Complete(std::nullopt);
  presenter_->context = false;
  auto none = ui::testing::Wait(globalState().showCommonDialog(Dialog{}));
  ASSERT_TRUE(none);
  // No context is a failed result, which differs from a dialog closed without a choice.
  EXPECT_FALSE(*none);
}

TEST_F(GlobalStateTest, AnInputDialogGivesItsTextOrNoneAndFailsWithoutAContext) {
  InputDialog ask{.title = "Name", .value = "old", .maxLength = 8};
  // Both dialogs are open at once and are answered by index, 0 for typed and 1 for cancelled.
  auto typed = globalState().showCommonDialog(ask);
  auto cancelled = globalState().showCommonDialog(ask, /*dismissible=*/false);
  ASSERT_EQ(presenter_->inputs.size(), 2u);
  EXPECT_EQ(presenter_->inputs[0].title, "Name");
  EXPECT_EQ(presenter_->inputs[0].value, "old");
  EXPECT_EQ(presenter_->inputs[0].maxLength, std::optional<size_t>(8));
  EXPECT_EQ(presenter_->inputDismissible, (std::vector<bool>{true, false}));
  presenter_->openInputs[0].Complete("new");
  presenter_->openInputs[1].Complete(std::nullopt);
  auto text = ui::testing::Wait(typed);
  ASSERT_TRUE(text && *text);
  EXPECT_EQ(**text, std::optional<std::string>("new"));
  auto none = ui::testing::Wait(cancelled);
  ASSERT_TRUE(none && *none);
  // Cancelling is a success that carries no text; only the missing context below is a failure.
  EXPECT_EQ(**none, std::nullopt);

  presenter_->context = false;
  auto failed = ui::testing::Wait(globalState().showCommonDialog(ask));
  ASSERT_TRUE(failed);
  EXPECT_FALSE(*failed);
  // The count stays at two, so the failing call did not get as far as the presenter.
  EXPECT_EQ(presenter_->inputs.size(), 2u);
}

TEST_F(GlobalStateTest, SafeRunReportsSilentlyAndCallsOnEndOnce) {
  Lines log;
  int ends = 0;
  SafeRunOptions o;
  o.onEnd = [&] { ++ends; };
  auto r = RunSync(globalState().safeRun<int>(Failing("boom"), o));
  ASSERT_TRUE(r && *r);
  // The failure is used up by the report: the caller sees a success without a value.
  EXPECT_EQ(**r, std::nullopt);
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(presenter_->notes, std::vector<std::string>{"boom"});
  ASSERT_FALSE(log.lines.empty());
  EXPECT_EQ(log.lines[0].first, ui::PrintLevel::warning);
  // rfind with position 0 is a prefix test. The log names the error's kind while the note holds
  // the bare message, and what follows the comma is left open.
  EXPECT_EQ(log.lines[0].second.rfind("null ===> State error: boom, ", 0), 0u);
  auto ok = RunSync(globalState().safeRun<int>([]() -> ui::Task<ui::Result<int>> { co_return 7; }, o));
  EXPECT_EQ(ok->value(), std::optional<int>(7));
  // The same options serve a failing and a succeeding run, so going from 1 to 2 shows that onEnd
  // runs once in both cases.
  EXPECT_EQ(ends, 2);
}

TEST_F(GlobalStateTest, SafeRunTurnsThrownFailuresIntoReports) {
  auto r = RunSync(globalState().safeRun<int>([]() -> ui::Task<ui::Result<int>> {
    throw std::runtime_error("thrown");
    // Not reached, but a co_return makes the lambda a coroutine, so the exception is raised in the
    // task's body and not by an ordinary function call.
    co_return 1;
  }));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, std::nullopt);
  ASSERT_EQ(presenter_->notes.size(), 1u);
  EXPECT_NE(presenter_->notes[0].find("thrown"), std::string::npos);
}

TEST_F(GlobalStateTest, LoadingRunShowsADialogAndStopsTheIndicatorAfterIt) {
  // Started and not run to its end, because the run waits for the dialog that the test answers
  // further down.
  auto f = ui::Start(globalState().loadingRun<int>(Failing("bad"), std::string("proxies")));
  ASSERT_TRUE(RunLoopUntil([&] { return !presenter_->dialogs.empty(); }));
  EXPECT_TRUE(Loading::instance().isVisible("proxies"));
  EXPECT_EQ(presenter_->dialogs[0], (Dialog{"tip", "bad", {{"Cancel", false}, {"Confirm", true}}}));
  EXPECT_FALSE(f.IsDone());
  presenter_->open[0].Complete(true);
  ASSERT_TRUE(RunLoopUntil([&] { return f.IsDone(); }));
  // The indicator stays up for at least a second after its start, so the hiding may come from a
  // timer; five seconds leave room for it.
  ASSERT_TRUE(RunLoopUntil([&] { return !Loading::instance().isVisible("proxies"); }, std::chrono::seconds(5)));
  // Without a context the dialog cannot be shown: that failure escapes.
  presenter_->context = false;
  auto r = RunSync(globalState().loadingRun<int>(Failing("bad"), std::nullopt));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST(UserAgents, BrowserAndSubscription) {
  GlobalState& g = globalState();
  EXPECT_EQ(g.browserUserAgent(), "Mozilla/5.0 (curl) Trevanox50");
  g.uaTag = "tag";
  EXPECT_EQ(g.browserUserAgent(), "Mozilla/5.0 (curl) Trevanox50 tag");
  // The tag belongs to the shared state and would otherwise end up in the texts checked next.
  g.uaTag.clear();
  g.SetPackageInfo({"Zelk云", "com.zelk.cloud", "1.2.3"});
  PatchVortaConfig patch;
  // A blank override counts as none and gives the default text; a real one is trimmed and used
  // alone, without a platform.
  patch.globalUa = "  ";
  EXPECT_EQ(g.ua(patch, std::nullopt), "velmora/v1.2.3 vorta-verge Platform/linux");
  patch.globalUa = " custom/1 ";
  EXPECT_EQ(g.ua(patch, std::nullopt), "custom/1");
  // In the row "clientx ZT" the remote names no version or platform, so it grows to "clientx
  // ZT/v1.2.3" and then gets " Platform/linux"; the tag, trimmed to "ZT", is already contained and
  // is not added.
  struct Case {
    const char* version;
    std::optional<std::string> remote;
    const char* tag;
    const char* want;
  } cases[] = {
      {"1.2.3", " clientx ", "", "clientx/v1.2.3 Platform/linux"},
      {"1.2.3", "clientx/v9", "", "clientx/v9 Platform/linux"},
      {"1.2.3", "clientx/V9", "", "clientx/V9 Platform/linux"},  // a version mark in any case
      {"1.2.3", "clientx Platform/win", "ZT", "clientx Platform/win ZT"},
      {"1.2.3", "clientx ZT", " ZT ", "clientx ZT/v1.2.3 Platform/linux"},  // the tag only once
      {"", "clientx", "", "clientx Platform/linux"},
      {"1.2.3", "  ", "ZT", "velmora/v1.2.3 vorta-verge Platform/linux ZT"},
      {" ", std::nullopt, "", "velmora vorta-verge Platform/linux"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolveSubscriptionUserAgent(c.version, c.remote, c.tag), c.want) << c.remote.value_or("none");
  }
  // Before an environment is set there is no value at all, so this check must precede SetAppEnv;
  // afterwards the value is there and is false.
  EXPECT_FALSE(g.canCrashCore());
  g.SetAppEnv("stable");
  EXPECT_EQ(g.canCrashCore().value(), false);
}

// A preferences file that is not JSON: the user is asked with the catalogue's text; cancelling
// keeps the file, confirming deletes it; the caller exits either way.
TEST_F(GlobalStateTest, DamagedPreferencesAskBeforeTheFileIsCleared) {
  // The process id keeps test processes that run side by side out of each other's directory.
  const std::string dir = ::testing::TempDir() + "/failed_prefs_" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/shared_preferences.json";
  const std::string damaged = R"({"zelkapp.config": "{)";
  // The temporary stream closes at the end of this statement, so the text is in the file before
  // Preferences opens it.
  std::ofstream(path) << damaged;
  Preferences prefs(path);
  ASSERT_FALSE(prefs.isInit());
  const Dialog question{
      "tip", "The cache is corrupt. Do you want to clear it?", {{"Cancel", false}, {"Confirm", true}}};
  // Cancelling has to come first: it keeps the file that the confirming round then deletes.
  for (bool confirm : {false, true}) {
    auto asked = ui::Start(handleFailedPreference(prefs, globalState()));
    ASSERT_TRUE(RunLoopUntil([&] { return !presenter_->open.empty(); }));
    EXPECT_EQ(presenter_->dialogs.back(), question);
    presenter_->open.back().Complete(confirm);
    // Emptied so that the next round's wait sees its own dialog and not the answered one; dialogs
    // keeps counting.
    presenter_->open.clear();
    auto exit = ui::testing::Wait(asked);
    ASSERT_TRUE(exit && *exit);
    EXPECT_TRUE(**exit);
    EXPECT_EQ(std::filesystem::exists(path), !confirm);
  }
  // Opened preferences ask nothing.
  auto none = RunSync(handleFailedPreference(prefs, globalState()));
  ASSERT_TRUE(none && *none);
  EXPECT_FALSE(**none);
  // One dialog for each round and none from the last call.
  EXPECT_EQ(presenter_->dialogs.size(), 2u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zelk::app
