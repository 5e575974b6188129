// The locale manager over the real store, reading a locale that the test changes.
#include "app/shell/locale_manager/locale_manager.h"

#include <gtest/gtest.h>

#include "app/common/async/testing.h"
#include "app/l10n/intl/messages_all.h"
#include "app/l10n/l10n.h"
#include "app/l10n/message_registry.h"
#include "app/providers/app_state.h"
#include "app/providers/config_state.h"

namespace zelk::app {
namespace {

using namespace std::chrono_literals;
using ui::testing::RunLoopFor;
using ui::testing::RunLoopUntil;

class LocaleManagerTest : public ::testing::Test {
 protected:
  std::optional<std::string> Loaded() { return store_.read(loadedLocaleProvider); }

  ui::store::Container store_;
  std::optional<std::string> locale_ = "zh_CN";
  int changes_ = 0;
  ui::store::Subscription sub_ = store_.listen(loadedLocaleProvider, [this](auto*, auto&) { ++changes_; });
};

TEST_F(LocaleManagerTest, TheStoreFollowsAfterTheFrameWithTheLatestLocaleOnly) {
  LocaleManager manager(store_, [this] { return locale_; });
  EXPECT_EQ(Loaded(), std::nullopt);  // not during the frame that saw it
  ASSERT_TRUE(RunLoopUntil([&] { return Loaded() == "zh_CN"; }, 5s));

  locale_ = "en";
  manager.didChangeDependencies();
  locale_ = "ja";
  manager.didChangeDependencies();  // overtakes "en" before the frame ends
  RunLoopFor(30ms);
  EXPECT_EQ(Loaded(), "ja");
  EXPECT_EQ(changes_, 2);

  manager.didChangeDependencies();  // the same locale again: nothing to do
  RunLoopFor(30ms);
  EXPECT_EQ(changes_, 2);
}

TEST_F(LocaleManagerTest, NothingReachesTheStoreOnceDisposed) {
  LocaleManager manager(store_, [this] { return locale_; });
  manager.dispose();
  RunLoopFor(30ms);
  EXPECT_EQ(Loaded(), std::nullopt);
  EXPECT_EQ(changes_, 0);
}

TEST_F(LocaleManagerTest, ByDefaultItPublishesTheLocalisationsLocale) {
  AppLocalizations::load("zh_CN");
  LocaleManager manager(store_);
  ASSERT_TRUE(RunLoopUntil([&] { return Loaded() == "zh_CN"; }, 5s));
  AppLocalizations::load("en");
  manager.didChangeDependencies();
  ASSERT_TRUE(RunLoopUntil([&] { return Loaded() == "en"; }, 5s));
}

// A change of the language setting loads that language's table at once and then reaches the
// store; a setting that follows the system loads the desktop's locale.
TEST_F(LocaleManagerTest, AChangedLanguageSettingLoadsItsTableAndReachesTheStore) {
  ScopedMessageRegistry registry(&findExactMessageTable);
  AppLocalizations::load("en");  // the start-up, with the setting unset
  std::optional<std::string> desktop = "ko_KR.UTF-8";
  LocaleManager manager(store_, CurrentLocale{}, [&] { return desktop; });
  ASSERT_TRUE(RunLoopUntil([&] { return Loaded() == "en"; }, 5s));
  const auto setLanguage = [&](std::optional<std::string> locale) {
    store_.notifier(appSettingProvider).update([&](const AppSettingProps& s) {
      AppSettingProps next = s;
      next.locale = locale;
      return next;
    });
  };
  struct Step {
    std::optional<std::string> setting;
    const char* loaded;
    std::string (AppLocalizations::*member)() const;
    const char* text;
  } steps[] = {
      {"ru", "ru", &AppLocalizations::dashboard, "Главная"},
      {"zh_TW", "zh_TW", &AppLocalizations::language, "語言"},
      {std::nullopt, "ko_KR", &AppLocalizations::dashboard, "홈"},  // follows the system: the desktop's Korean
      {"xx", "xx", &AppLocalizations::dashboard, "Home"},           // a language without a table: English
      {"ja", "ja", &AppLocalizations::language, "言語"},
  };
  for (const Step& step : steps) {
    setLanguage(step.setting);
    // The catalogue has loaded before anything redraws; the store follows after the frame.
    EXPECT_EQ(AppLocalizations::of().locale(), step.loaded);
    EXPECT_EQ((AppLocalizations::of().*step.member)(), step.text) << step.loaded;
    ASSERT_TRUE(RunLoopUntil([&] { return Loaded() == step.loaded; }, 5s)) << step.loaded;
  }
  manager.dispose();
  setLanguage("ru");
  EXPECT_EQ(AppLocalizations::of().locale(), "ja");  // a disposed manager loads nothing
}

}  // namespace
}  // namespace zelk::app
