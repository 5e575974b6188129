/*
 * Checks how System grants the core its rights, how AutoLaunch writes and removes a login entry,
 * and how RunAndWait treats a real child process. The authorization tests replace the outside
 * world with Fake, whose closures record program runs and give canned answers, so no real sudo or
 * pkexec is started. A request takes one of two roads: stat, a password and sudo without the
 * helper service, or a readiness question and pkexec with it. RootPromptsTest swaps the fake
 * password prompt for the one that goes through the global state, where PromptPresenter holds the
 * dialog open until the test answers.
 */
#include "app/system/system.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "app/common/async/testing.h"
#include "app/status/status_manager.h"
#include "app/store/store.h"
#include "app/system/root_prompts.h"

namespace zelk::app {
namespace {

using namespace std::chrono_literals;
using ui::testing::RunLoopUntil;
using ui::testing::RunSync;
using ui::testing::Wait;

// Programs answer from a table by their name; every run is recorded (runs happen on workers).
struct Fake {
  std::mutex mu;
  std::vector<std::vector<std::string>> runs;
  std::vector<std::optional<std::string>> inputs;
  // Keyed by argv[0]. A program without an entry fails to start, which is a different result from
  // one that runs and exits with a non-zero status.
  std::map<std::string, ui::ProcessExit> answers;
  std::vector<HelperReadiness> readiness;  // answered in order; the last one repeats
  int readinessCalls = 0;
  int prompts = 0;
  std::optional<std::string> password = "secret";
  bool systemd = false;

  // The closures capture this, so the Fake must outlive the System built from them; the tests
  // declare it first. They also read the fields at call time, so changing answers, password or
  // readiness later affects a System that already exists. The paths and wait times are plain
  // copies.
  SystemServices Services() {
    SystemServices s;
    s.run = [this](const std::vector<std::string>& argv,
                   const std::optional<std::string>& in) -> ui::Result<ui::ProcessExit> {
      std::lock_guard lock(mu);
      runs.push_back(argv);
      inputs.push_back(in);
      auto it = answers.find(argv[0]);
      if (it == answers.end()) return ui::Fail(ui::Error::Io("start " + argv[0] + ": No such file or directory"));
      return it->second;
    };
    s.readiness = [this](bool, std::optional<ui::Duration>) {
      // With four entries, calls 0 to 3 get entries 0 to 3 and call 4 gets entry 3 again. The list
      // must hold at least one entry before the helper is asked about.
      size_t i = std::min<size_t>(readinessCalls++, readiness.size() - 1);
      return ui::MakeReadyFuture(readiness[i]);
    };
    s.askAdminPassword = [this] {
      ++prompts;
      ui::Completer<std::optional<std::string>> c;
      auto f = c.future();
      // Answered a little later, as a dialog would be.
      auto timer = std::make_shared<ui::Timer>();
      *timer = ui::Timer(20ms, [c, timer, p = password]() mutable {
        c.Complete(p);
        timer.reset();
      });
      return f;
    };
    s.systemdPresent = [this] { return systemd; };
    // The quote in the path is deliberate test data: it would end a single-quoted shell word if it
    // were not escaped.
    s.corePath = "/opt/it's/core";
    s.helperPath = "/opt/app/NimbraHelperService";
    s.helperWaitStep = 20ms;
    s.helperWaitLimit = 150ms;
    return s;
  }
};

class SystemTest : public ::testing::Test {
 protected:
  // The environment belongs to the whole process, so the variable is cleared on both sides of a
  // test. Otherwise one test, or the shell that started the run, could change the answers of the
  // next.
  void SetUp() override { ::unsetenv("APPIMAGE"); }
  void TearDown() override { ::unsetenv("APPIMAGE"); }
};

TEST_F(SystemTest, AnAppImageHasNoHelperAndCannotAuthorize) {
  ::setenv("APPIMAGE", "", 1);
  Fake fake;
  // With systemd present, APPIMAGE is what makes hasHelperService() false. The request then fails
  // before any prompt or program, not even stat.
  fake.systemd = true;
  System system(fake.Services());
  EXPECT_FALSE(system.hasHelperService());
  EXPECT_EQ(*Wait(system.authorizeCore()), AuthorizeCode::error);
  EXPECT_EQ(fake.prompts, 0);
  EXPECT_TRUE(fake.runs.empty());
}

TEST_F(SystemTest, ASetUidRootCoreNeedsNothingAndOtherwiseSudoGetsThePassword) {
  // systemd stays false in this test, so requests take the stat and sudo road.
  Fake fake;
  fake.answers["stat"] = {0, "root:root -rwsr-xr-x\n", ""};
  System system(fake.Services());
  EXPECT_EQ(*Wait(system.authorizeCore()), AuthorizeCode::none);
  EXPECT_EQ(fake.runs[0], (std::vector<std::string>{"stat", "-c", "%U:%G %A", "/opt/it's/core"}));
  EXPECT_EQ(fake.prompts, 0);

  // The file now belongs to a user and has no s bit, so the same System has to ask for rights; the
  // earlier "none" was not remembered.
  fake.answers["stat"] = {0, "user:user -rwxr-xr-x\n", ""};
  fake.answers["sudo"] = {0, "", ""};
  auto first = system.authorizeCore();
  auto second = system.authorizeCore();  // shares the first's dialog
  EXPECT_EQ(*Wait(first), AuthorizeCode::success);
  EXPECT_EQ(*Wait(second), AuthorizeCode::success);
  EXPECT_EQ(fake.prompts, 1);
  // This command passes through a shell, unlike the stat call above, which takes the path as a
  // plain argument. The path is therefore quoted: '/opt/it' ends, \' adds the quote, and 's/core'
  // goes on. The chown must come before the chmod because Linux clears the set-user-ID bit when
  // the owner changes.
  EXPECT_EQ(fake.runs.back(),
            (std::vector<std::string>{"sudo", "-S", "sh", "-c",
                                      "chown root:root '/opt/it'\\''s/core' && chmod +sx '/opt/it'\\''s/core'"}));
  // With -S, sudo reads the password as a line from standard input, hence the added newline.
  EXPECT_EQ(fake.inputs.back(), std::optional<std::string>("secret\n"));

  fake.answers["sudo"] = {1, "", "Sorry, try again."};
  EXPECT_EQ(*Wait(system.authorizeCore()), AuthorizeCode::error);
  fake.password = "";
  size_t runs = fake.runs.size();
  EXPECT_EQ(*Wait(system.authorizeCore()), AuthorizeCode::error);  // empty password: sudo never runs
  EXPECT_EQ(fake.runs.size(), runs + 1);                           // only the stat
}

TEST_F(SystemTest, TheHelperIsInstalledThroughPkexecAndAwaited) {
  Fake fake;
  fake.systemd = true;
  // The first entry answers the question asked before the install; the other three answer the
  // attempts after it, which makes the four calls expected below.
  fake.readiness = {HelperReadiness::notReady, HelperReadiness::notReady, HelperReadiness::notReady,
                    HelperReadiness::ready};
  fake.answers["pkexec"] = {0, "", ""};
  System system(fake.Services());
  EXPECT_TRUE(system.hasHelperService());
  EXPECT_EQ(*Wait(system.authorizeCore()), AuthorizeCode::success);
  EXPECT_EQ(fake.runs.back(), (std::vector<std::string>{"pkexec", "/opt/app/NimbraHelperService", "install"}));
  EXPECT_EQ(fake.readinessCalls, 4);

  // Never ready: six attempts at most, each after a wait of one step, however slow the machine
  // (the limit is out of reach here)...
  fake.readiness = {HelperReadiness::notReady};
  // The counter is also the index into readiness, so it starts again together with the new list.
  fake.readinessCalls = 0;
  SystemServices patient = fake.Services();
  patient.helperWaitLimit = std::chrono::hours(1);
  System waiting(std::move(patient));
  auto start = ui::Clock::now();
  EXPECT_EQ(*Wait(waiting.authorizeCore()), AuthorizeCode::error);
  EXPECT_GE(ui::Clock::now() - start, 95ms);  // five waits of 20 ms
  EXPECT_EQ(fake.readinessCalls, 7);          // the first question, then six attempts
  // ...and no attempt once the limit has passed, the last wait cut to what was left of it.
  fake.readinessCalls = 0;
  SystemServices hurried = fake.Services();
  // A step far beyond the limit: if the wait were not cut to the 100 ms left, this test would hang
  // for an hour.
  hurried.helperWaitStep = std::chrono::hours(1);
  hurried.helperWaitLimit = 100ms;
  System limited(std::move(hurried));
  start = ui::Clock::now();
  EXPECT_EQ(*Wait(limited.authorizeCore()), AuthorizeCode::error);
  EXPECT_GE(ui::Clock::now() - start, 95ms);
  EXPECT_GE(fake.readinessCalls, 1);
  EXPECT_LE(fake.readinessCalls, 2);  // the first question, and one attempt if it came within the limit

  fake.answers["pkexec"] = {126, "", "Not authorized\n"};
  EXPECT_EQ(*Wait(system.authorizeCore()), AuthorizeCode::error);
  fake.readiness = {HelperReadiness::manifestMissing};
  std::string notice;
  SystemServices s = fake.Services();
  // Captures the local string by reference, so notice has to be declared before the System that
  // may call this.
  s.showErrorNotice = [&](const std::string& text) { notice = text; };
  System broken(std::move(s));
  EXPECT_EQ(*Wait(broken.authorizeCore()), AuthorizeCode::error);
  EXPECT_EQ(notice, "Helper service unavailable; TUN mode cannot be enabled. Please reinstall the app to restore it.");
}

// The global state's side: records the input dialogs it is asked for and answers them when
// the test says.
class PromptPresenter : public Presenter {
 public:
  bool context = true;
  std::vector<InputDialog> inputs;
  // Runs parallel to inputs: open[i] answers the dialog described by inputs[i].
  std::vector<ui::Completer<std::optional<std::string>>> open;
  bool hasContext() const override { return context; }
  bool notify(const std::string&) override { return true; }
  ui::Future<std::optional<bool>> showDialog(Dialog, bool) override {
    return ui::MakeReadyFuture<std::optional<bool>>(std::nullopt);
  }
  ui::Future<std::optional<std::string>> showInputDialog(InputDialog d, bool) override {
    inputs.push_back(std::move(d));
    open.emplace_back();
    return open.back().future();
  }
};

class RootPromptsTest : public SystemTest {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    globalState().SetPresenter(presenter_);
    fake_.answers["stat"] = {0, "user:user -rwxr-xr-x\n", ""};
    fake_.answers["sudo"] = {0, "", ""};
  }
  void TearDown() override {
    // The global state outlives the fixture, so the presenter is taken out again before the next
    // test.
    globalState().SetPresenter(nullptr);
    SystemTest::TearDown();
  }
  SystemServices Services() {
    SystemServices s = fake_.Services();
    // Applied after the fake services are built, so that the real prompts replace the fake's
    // askAdminPassword and its prompts counter plays no part here.
    UseRootPrompts(s);
    return s;
  }
  size_t SudoRuns() {
    // The runs are appended on worker threads, so counting them needs the same lock.
    std::lock_guard lock(fake_.mu);
    return std::count_if(fake_.runs.begin(), fake_.runs.end(), [](const auto& argv) { return argv[0] == "sudo"; });
  }

  std::shared_ptr<PromptPresenter> presenter_ = std::make_shared<PromptPresenter>();
  Fake fake_;
};

TEST_F(RootPromptsTest, ThePasswordDialogIsHiddenEmptyLimitedAndRefusesNoText) {
  const InputDialog d = AdminPasswordDialog();
  EXPECT_EQ(d.title, "Please enter the admin password");
  EXPECT_EQ(d.value, "");
  EXPECT_TRUE(d.obscure);
  EXPECT_EQ(d.maxLength, std::optional<size_t>(512));
  EXPECT_TRUE(d.validateWhileTyping);
  ASSERT_TRUE(d.validator);
  EXPECT_FALSE(d.validator(""));
  // A blank counts as text: the input is not trimmed before the check.
  EXPECT_TRUE(d.validator(" "));
}

TEST_F(RootPromptsTest, TwoQuickRequestsShareOneDialogAndItsAnswer) {
  System system(Services());
  auto first = system.authorizeCore();
  auto second = system.authorizeCore();
  // The dialog appears only after stat has answered from a worker, so the loop has to run before
  // there is anything to look at.
  ASSERT_TRUE(RunLoopUntil([&] { return !presenter_->inputs.empty(); }, 5s));
  // Gives the second request time to open a dialog of its own, if it were going to.
  ui::testing::RunLoopFor(30ms);
  ASSERT_EQ(presenter_->inputs.size(), 1u);
  EXPECT_EQ(presenter_->inputs[0].title, "Please enter the admin password");
  EXPECT_TRUE(presenter_->inputs[0].obscure);
  presenter_->open[0].Complete("hunter2");
  EXPECT_EQ(*Wait(first), AuthorizeCode::success);
  EXPECT_EQ(*Wait(second), AuthorizeCode::success);
  // The two requests share the sudo run as well as the dialog.
  EXPECT_EQ(SudoRuns(), 1u);
  EXPECT_EQ(fake_.inputs.back(), std::optional<std::string>("hunter2\n"));

  // The slot is free again: a later request asks anew, and a cancelled dialog runs no sudo.
  auto third = system.authorizeCore();
  ASSERT_TRUE(RunLoopUntil([&] { return presenter_->inputs.size() == 2; }, 5s));
  presenter_->open[1].Complete(std::nullopt);
  EXPECT_EQ(*Wait(third), AuthorizeCode::error);
  EXPECT_EQ(SudoRuns(), 1u);

  // Without a window to ask in, nothing is asked and nothing is granted.
  presenter_->context = false;
  EXPECT_EQ(*Wait(system.authorizeCore()), AuthorizeCode::error);
  EXPECT_EQ(presenter_->inputs.size(), 2u);
  EXPECT_EQ(SudoRuns(), 1u);
}

TEST_F(RootPromptsTest, AMissingManifestShowsTheHelperNoticeAsAnError) {
  ui::store::Container container;
  StatusManager manager(container);
  fake_.systemd = true;
  fake_.readiness = {HelperReadiness::manifestMissing};
  System system(Services());
  EXPECT_EQ(*Wait(system.authorizeCore()), AuthorizeCode::error);
  // The fake sets no showErrorNotice, so this message arrives through the services that
  // UseRootPrompts filled in.
  ASSERT_EQ(manager.messages().entries().size(), 1u);
  const CommonMessage& notice = manager.messages().entries().front().message;
  EXPECT_EQ(notice.text,
            "Helper service unavailable; TUN mode cannot be enabled. Please reinstall the app to restore it.");
  EXPECT_EQ(notice.level, MessageLevel::error);
  EXPECT_TRUE(presenter_->inputs.empty());
}

TEST_F(SystemTest, StartAtLoginWritesTheDesktopEntry) {
  namespace fs = std::filesystem;
  // The process id keeps test runs going on at the same time apart, and the removal clears what an
  // earlier run with the same id may have left.
  fs::path home = fs::temp_directory_path() / ("zelk-autostart-" + std::to_string(::getpid()));
  fs::remove_all(home);
  AutoLaunch launch("Zelk云", "/opt/app/launcher", home.string());
  EXPECT_FALSE(launch.isEnable());
  launch.updateStatus(true);
  ASSERT_TRUE(launch.isEnable());
  std::ifstream in(launch.EntryPath());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text,
            "[Desktop Entry]\nType=Application\nName=Zelk云\nComment=Zelk云 startup script\nExec=/opt/app/launcher\n"
            "StartupNotify=false\nTerminal=false\n");
  launch.updateStatus(true);  // already on: nothing changes
  launch.updateStatus(false);
  EXPECT_FALSE(launch.isEnable());
  fs::remove_all(home);
}

TEST(Process, TheProgramReadsTheGivenInputAndItsOutputsComeBack) {
  auto r = ui::RunAndWait({"sh", "-c", "read line; echo got:$line; echo oops >&2; exit 3"}, std::string("pass\n"));
  ASSERT_TRUE(r);
  // A non-zero exit is still a successful Result with its status and both outputs; a program that
  // cannot be started, as in the last check, is the failed one.
  EXPECT_EQ(r->status, 3);
  EXPECT_EQ(r->stdoutText, "got:pass\n");
  EXPECT_EQ(r->stderrText, "oops\n");
  auto none = ui::RunAndWait({"cat"});  // /dev/null as input: ends at once
  ASSERT_TRUE(none);
  EXPECT_EQ(none->stdoutText, "");
  EXPECT_FALSE(ui::RunAndWait({"/nonexistent/program"}));
}

}  // namespace
}  // namespace zelk::app
