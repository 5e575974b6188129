/*
 * Runs the start-up against real preferences, migration and database objects. A BootstrapTest case
 * stores what it needs, passes Env's result to a Bootstrap, runs init to its end and reads the
 * outcome through the container's providers. The Entry case and the newer-version case record
 * which steps RunEntry calls and compare the order. The colour cases use a source with fixed
 * answers. The print sink and the global state are shared by the process, so Warnings and the log
 * case put back what they change.
 */
#include "app/bootstrap/bootstrap.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>

#include <gtest/gtest.h>

#include "app/bootstrap/entry.h"
#include "app/common/async/testing.h"
#include "app/database/database.h"
#include "app/database/profiles_dao.h"
#include "app/l10n/l10n.h"
#include "app/providers/config_state.h"
#include "app/providers/core_lists.h"
#include "app/providers/database_providers.h"

namespace zelk::app {
namespace {

using namespace std::chrono_literals;
using ui::testing::RunSync;

// The warnings printed while it lives.
class Warnings {
 public:
  // SetSink hands back the sink it replaces, which is kept for the destructor. The new sink holds
  // this, so the object must stay where it was built. Lines below or above warning level are
  // dropped, not passed on to the previous sink.
  Warnings() {
    previous_ = ui::commonPrint().SetSink([this](ui::PrintLevel level, const std::string& line) {
      if (level == ui::PrintLevel::warning) lines.push_back(line);
    });
  }
  // Must run before the members go, or the shared printer would keep a sink that writes into a
  // dead vector.
  ~Warnings() { ui::commonPrint().SetSink(std::move(previous_)); }
  std::vector<std::string> lines;

 private:
  ui::CommonPrint::Sink previous_;
};

// A data directory of its own: preferences, migration and the local database in it.
class BootstrapTest : public ::testing::Test {
 protected:
  // The process id keeps parallel runs apart and the counter keeps the cases of one process apart.
  // A directory left by an earlier process with the same id is removed first, so nothing stored
  // there can leak into the case.
  void SetUp() override {
    static std::atomic<int> counter{0};
    dir_ = ::testing::TempDir() + "/bootstrap_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    prefs_ = std::make_unique<Preferences>(dir_ + "/shared_preferences.json");
    migration_ = std::make_unique<Migration>(*prefs_, dir_);
    // The path callback holds its own copy of the directory name, so it does not depend on the
    // fixture's string.
    db_ = std::make_unique<db::Database>(
        db::Database::Options{[d = dir_] { return d + "/database.sqlite"; }, prefs_.get()});
  }
  // Takes things down in the reverse order of use: the bootstrap points at the database and the
  // preferences, and the database was given the preferences.
  void TearDown() override {
    bootstrap_.reset();
    db_.reset();
    // One last write is waited for while the preferences and their directory still exist.
    ui::testing::Wait(prefs_->setBool("test_done", true));
    prefs_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Leaves colors, window, initPlatform and platformBrightness unset, so a case sees those steps
  // skipped unless it fills them in. The raw pointers and the profile callback refer to the
  // fixture's members, which must outlive the bootstrap.
  BootstrapEnv Env() {
    BootstrapEnv env;
    env.prefs = prefs_.get();
    env.migration = migration_.get();
    env.restoreDatabase = db_.get();
    env.storedProfiles = [this] { return db_->profilesDao().all().get(); };
    env.packageInfo = [] { return PackageInfo{"Zelk", "com.zelk.cloud", "1.2.3"}; };
    // Carries a codeset on purpose: the first case expects it to be gone from the loaded locale's
    // name.
    env.platformLocale = [] { return std::string("ja_JP.UTF-8"); };
    env.extraOverrides.push_back(ui::store::OverrideWithValue(databaseProvider, db_.get()));
    return env;
  }

  std::string dir_;
  std::unique_ptr<Preferences> prefs_;
  std::unique_ptr<Migration> migration_;
  std::unique_ptr<db::Database> db_;
  std::unique_ptr<Bootstrap> bootstrap_;
};

TEST_F(BootstrapTest, WithNothingStoredItStartsWithTheDefaultsAndAnEmptyProfileList) {
  // Declared before init runs, so that the two colour warnings are caught.
  Warnings warnings;
  bootstrap_ = std::make_unique<Bootstrap>(Env());
  // There are two ways to fail: the optional is empty when 10 s pass, and the Result inside it
  // holds init's error. Hence the double check, and the three stars below: optional, Result,
  // pointer.
  auto container = RunSync(bootstrap_->init(7), 10s);
  ASSERT_TRUE(container && *container) << (container ? (*container).error().Text() : "timed out");
  ui::store::Container& c = ***container;
  EXPECT_EQ(c.read(coreStatusProvider), CoreStatus::connecting);
  EXPECT_EQ(c.read(currentPageLabelProvider), PageLabel::dashboard);
  // The 7 given to init arrives through AppState's version.
  EXPECT_EQ(c.read(versionProvider), 7);
  EXPECT_FALSE(c.read(initProvider));
  EXPECT_EQ(c.read(configProvider), Config{});
  EXPECT_TRUE(c.read(profilesProvider).empty());
  // A default decision compares equal because the guard never fills in the profile or a failure
  // count.
  EXPECT_EQ(bootstrap_->bootDecision(), BootDecision{});
  EXPECT_EQ(bootstrap_->bootDecision().Text(),
            "BootDecision(none, failures: 0, profile: null, confirmed: false, exit: -)");
  EXPECT_EQ(BootRecoveryText(bootstrap_->bootDecision().recovery), "BootRecovery.none");
  EXPECT_EQ(globalState().appEnv().value_or(""), "stable");
  ASSERT_TRUE(globalState().packageInfo());
  EXPECT_EQ(globalState().packageInfo()->version, "1.2.3");
  // Without a dynamic-colour plugin: the blue accent, no seeds, and one warning per read.
  EXPECT_EQ(bootstrap_->dynamicColors(), DynamicColors{});
  EXPECT_EQ(bootstrap_->dynamicColors().accentColor, 0xFF1976D2u);
  // Each comparison adds 0 or 1. The null source fails the palette read and the accent read
  // separately, which makes 2.
  int colourWarnings = 0;
  for (const auto& line : warnings.lines)
    colourWarnings +=
        line.starts_with("Failed to get core palette: ") || line.starts_with("Failed to get accent color: ");
  EXPECT_EQ(colourWarnings, 2);
  // No stored locale: the desktop's, without its codeset, served by the Japanese table.
  EXPECT_EQ(AppLocalizations::of().locale(), "ja_JP");
  EXPECT_EQ(AppLocalizations::of().language(), "言語");
}

TEST_F(BootstrapTest, StoredSettingsAndProfilesAreWhatTheStoreStartsWith) {
  Config stored;
  stored.appSettingProps.locale = "zh_CN";
  stored.appSettingProps.silentLaunch = true;
  // The id of profile a below, so the stored choice names a stored profile.
  stored.currentProfileId = 12;
  // Wait gives an empty optional when its time runs out; value_or(false) makes that fail the case
  // just as a refused write does.
  ASSERT_TRUE(ui::testing::Wait(prefs_->saveConfig(stored)).value_or(false));
  ASSERT_TRUE(ui::testing::Wait(prefs_->setVersion()).value_or(false));
  Profile a;
  a.id = 12;
  a.label = "first";
  Profile b;
  b.id = 13;
  b.label = "second";
  // Written through the same database object that Env's storedProfiles reads, before the bootstrap
  // exists.
  auto written = ui::testing::Wait(db_->profilesDao().setAll({a, b}));
  ASSERT_TRUE(written && *written);
  bootstrap_ = std::make_unique<Bootstrap>(Env());
  auto container = RunSync(bootstrap_->init(0), 10s);
  ASSERT_TRUE(container && *container) << (container ? (*container).error().Text() : "timed out");
  ui::store::Container& c = ***container;
  EXPECT_TRUE(c.read(appSettingProvider).silentLaunch);
  EXPECT_EQ(c.read(currentProfileIdProvider), 12);
  std::vector<std::string> labels;
  // Collected in list order, so the comparison checks the order as well as the contents.
  for (const auto& p : c.read(profilesProvider)) labels.push_back(p.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(AppLocalizations::of().locale(), "zh_CN");  // the stored setting wins over the desktop's
  EXPECT_EQ(AppLocalizations::of().language(), "语言");
}

// The UI's own lines reach the store's log list once the application has attached, and only
// as long as the bootstrap lives.
TEST_F(BootstrapTest, TheApplicationsOwnLogLinesReachTheLogListOnceAttached) {
  bootstrap_ = std::make_unique<Bootstrap>(Env());
  auto container = RunSync(bootstrap_->init(0), 10s);
  ASSERT_TRUE(container && *container) << (container ? (*container).error().Text() : "timed out");
  ui::store::Container& c = ***container;
  // The feed passes lines on only when this is set. The case sets it by hand because no root
  // screen runs here to do so.
  globalState().attached = true;
  ui::commonPrint().log("profile refresh failed", ui::PrintLevel::warning);
  // The line need not be in the list when log returns, so the loop is run until it is.
  ASSERT_TRUE(ui::testing::RunLoopUntil([&] { return !c.read(logsProvider).empty(); }, 2s));
  // The flag belongs to the whole process and would otherwise stay set for the cases that follow.
  globalState().attached = false;
  const Log& line = c.read(logsProvider)[0];
  EXPECT_EQ(line.payload, "[APP] profile refresh failed");
  EXPECT_EQ(line.logLevel, LogLevel::warning);
}

TEST_F(BootstrapTest, ANewerDataVersionShowsTheErrorScreenAndNeverTheRoot) {
  // One above the highest version this build accepts, which the error text below gives as 1.
  ASSERT_TRUE(ui::testing::Wait(prefs_->setInt("version", 2)).value_or(false));
  bootstrap_ = std::make_unique<Bootstrap>(Env());
  std::vector<std::string> seen;
  std::string shownError;
  EntrySteps steps;
  // The comma operator records the step and then yields the value to return. These lambdas capture
  // locals by reference, so the locals must live until RunEntry has ended.
  steps.initNativeBridge = [&] { return seen.push_back("bridge"), ui::Result<void>{}; };
  steps.initSystem = [&] { return seen.push_back("system"), ui::MakeReadyFuture(0); };
  // Not a coroutine itself: it records the call and hands on init's task.
  steps.bootstrap = [&](int64_t version) { return seen.push_back("bootstrap"), bootstrap_->init(version); };
  steps.installHttpOverrides = [&](ui::store::Container&) { seen.push_back("http"); };
  steps.showRoot = [&](ui::store::Container&) { seen.push_back("root"); };
  steps.showInitFailure = [&](std::string error, std::string) -> ui::Task<void> {
    seen.push_back("error screen");
    shownError = error;
    co_return;
  };
  auto shown = RunSync(RunEntry(steps), 10s);
  // Checks only that RunEntry ended in time; its own answer, false for the error screen, is
  // checked next.
  ASSERT_TRUE(shown);
  EXPECT_FALSE(*shown);
  // Neither "http" nor "root" appears: StartUp returns at the failed bootstrap, before both steps.
  EXPECT_EQ(seen, (std::vector<std::string>{"bridge", "system", "bootstrap", "error screen"}));
  EXPECT_NE(shownError.find("Local data version 2 is newer than 1."), std::string::npos) << shownError;
}

// Runs the same steps twice. A bridge failure must end the start before the bootstrap is called,
// so only the error screen is recorded; a working bridge leads to the bootstrap and then the root.
TEST(Entry, AFailingNativeBridgeShowsTheErrorScreenAndAWorkingStartShowsTheRoot) {
  for (bool bridgeFails : {true, false}) {
    SCOPED_TRACE(bridgeFails ? "bridge fails" : "all well");
    // A new container for each round; showRoot must receive this very object, which the address
    // comparison checks.
    ui::store::Container container;
    std::vector<std::string> seen;
    EntrySteps steps;
    steps.initNativeBridge = [&]() -> ui::Result<void> {
      if (bridgeFails) return ui::Fail(ui::Error::State("native library missing"));
      return {};
    };
    // initSystem is left unset, so RunEntry passes version 0, which this step ignores.
    steps.bootstrap = [&](int64_t) -> ui::Task<ui::Result<ui::store::Container*>> {
      seen.push_back("bootstrap");
      co_return &container;
    };
    steps.showRoot = [&](ui::store::Container& c) {
      EXPECT_EQ(&c, &container);
      seen.push_back("root");
    };
    steps.showInitFailure = [&](std::string error, std::string) -> ui::Task<void> {
      seen.push_back("error screen: " + error);
      co_return;
    };
    auto shown = RunSync(RunEntry(steps), 5s);
    ASSERT_TRUE(shown);
    // RunEntry answers true exactly when the root was shown.
    EXPECT_EQ(*shown, !bridgeFails);
    const std::vector<std::string> expected =
        bridgeFails ? std::vector<std::string>{"error screen: State error: native library missing"}
                    : std::vector<std::string>{"bootstrap", "root"};
    EXPECT_EQ(seen, expected);
  }
}

// A plugin that answers with the given palette and accent.
class FixedColors : public DynamicColorSource {
 public:
  // Both reads are coroutines that use the members, so the object must outlive the tasks they
  // return. Neither ever fails; an empty accent is a success without a colour.
  FixedColors(std::vector<Argb> palette, std::optional<Argb> accent) : palette_(std::move(palette)), accent_(accent) {}
  ui::Task<ui::Result<std::vector<Argb>>> corePalette() override { co_return palette_; }
  ui::Task<ui::Result<std::optional<Argb>>> accentColor() override { co_return accent_; }

 private:
  std::vector<Argb> palette_;
  std::optional<Argb> accent_;
};

TEST(DynamicColors, SeedsComeFromTonesFortyAndEightyOfAFullPalette) {
  std::vector<Argb> palette;
  // Each colour carries its own tone in the low byte, so the result shows which entry was picked:
  // tone 40 appears as 0x28 and tone 80 as 0x50.
  for (int tone : kTonalPaletteTones) palette.push_back(0xFF000000u | static_cast<Argb>(tone));
  struct Case {
    const char* name;
    std::vector<Argb> palette;
    std::optional<Argb> accent;
    DynamicColors expected;
  };
  // The expected values are in field order: accent, dark seed (tone 80), light seed (tone 40). The
  // short palette has 3 entries where 13 are needed, so it gives no seeds, and without an accent
  // the defaults remain.
  const std::vector<Case> cases = {
      {"full palette and accent", palette, 0xFF00FF00u, {0xFF00FF00u, 0xFF000050u, 0xFF000028u}},
      {"short palette, no accent", {1, 2, 3}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixedColors source(c.palette, c.accent);
    auto colors = RunSync(ReadDynamicColors(&source), 5s);
    ASSERT_TRUE(colors);
    EXPECT_EQ(*colors, c.expected);
  }
}

// The desktop's colours reach the store once it exists, and stay without anyone watching them.
TEST_F(BootstrapTest, TheDesktopsColoursAreTheStoresFromTheStart) {
  std::vector<Argb> palette;
  // The extra 0x10 in the red byte makes these seeds differ from the plain tone values of the case
  // above.
  for (int tone : kTonalPaletteTones) palette.push_back(0xFF100000u | static_cast<Argb>(tone));
  FixedColors source(palette, 0xFF336699u);
  BootstrapEnv env = Env();
  // Points at a local that goes before bootstrap_ does, so the source may be read only while init
  // runs.
  env.colors = &source;
  bootstrap_ = std::make_unique<Bootstrap>(std::move(env));
  auto container = RunSync(bootstrap_->init(7), 10s);
  ASSERT_TRUE(container && *container) << (container ? (*container).error().Text() : "timed out");
  const DynamicColors expected{0xFF336699u, 0xFF100050u, 0xFF100028u};
  EXPECT_EQ(bootstrap_->dynamicColors(), expected);
  // Checks the store's copy apart from the bootstrap's own: InitData sets both.
  EXPECT_EQ((***container).read(dynamicColorProvider), expected);
}

}  // namespace
}  // namespace zelk::app
