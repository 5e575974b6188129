// The locale manager over the real store, reading a locale that the test changes.
#include "app/shell/locale_manager/locale_manager.h"

#include <gtest/gtest.h>

#include "app/common/async/testing.h"
#include "app/l10n/l10n.h"
#include "app/providers/app_state.h"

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

}  // namespace
}  // namespace zelk::app
