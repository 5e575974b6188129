// A forced read of the currency symbol sees the panel as it is when the read is asked for, also
// while an earlier read is still out.
#include "app/panel/currency_symbol.h"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/common/async/testing.h"

namespace zelk::app {
namespace {

using namespace std::chrono_literals;

class CurrencySymbolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = ::testing::TempDir() + "/currency_symbol_" + std::to_string(::getpid()) + ".json";
    std::filesystem::remove(path_);
    prefs_ = std::make_unique<Preferences>(path_);
    CurrencySymbolState::Links links;
    links.signedIn = [] { return true; };
    // Each read gets the panel's symbol as it was when the read asked, once the test lets it go.
    links.fetchWithdrawConfig = [this]() -> ui::Task<ui::Result<ui::Json>> {
      const std::string seen = panel_symbol_;
      ui::Completer<ui::Unit> gate;
      gates_.push_back(gate);
      co_await gate.future();
      co_return ui::Json{{"currency_symbol", seen}};
    };
    links.fetchLimit = 30s;
    state_ = std::make_unique<CurrencySymbolState>(*prefs_, std::move(links));
  }
  void TearDown() override {
    state_.reset();
    setCurrentCurrencySymbol("");
    prefs_.reset();
    std::filesystem::remove(path_);
  }
  // Lets the reads out so far go, in order.
  void Answer() {
    auto gates = std::move(gates_);
    gates_.clear();
    for (auto& gate : gates) gate.Complete(ui::Unit{});
  }

  std::string path_;
  std::unique_ptr<Preferences> prefs_;
  std::string panel_symbol_ = "$";
  std::vector<ui::Completer<ui::Unit>> gates_;
  std::unique_ptr<CurrencySymbolState> state_;
};

TEST_F(CurrencySymbolTest, AForcedReadAskedWhileAnEarlierOneIsOutSeesTheSymbolAsItIsThen) {
  ui::Future<ui::Unit> earlier = ui::Start(state_->refresh(/*force=*/true));
  ASSERT_EQ(gates_.size(), 1u);
  panel_symbol_ = "€";  // the panel changes while the first read is out
  ui::Future<ui::Unit> forced = ui::Start(state_->refresh(/*force=*/true));
  Answer();
  ASSERT_TRUE(ui::testing::Wait(earlier, 10s).has_value());
  // Whatever the forced read asks from here on is let go as it comes.
  while (!forced.IsDone() && ui::testing::RunLoopUntil([&] { return !gates_.empty() || forced.IsDone(); }, 10s))
    Answer();
  ASSERT_TRUE(forced.IsDone()) << "the forced read never ended";
  EXPECT_EQ(state_->symbol(), "€");
  EXPECT_EQ(currentCurrencySymbol(), "€");
}

TEST_F(CurrencySymbolTest, ReadsAskedTogetherWithoutForceShareOneRead) {
  ui::Future<ui::Unit> first = ui::Start(state_->refresh());
  ui::Future<ui::Unit> second = ui::Start(state_->refresh());
  EXPECT_EQ(gates_.size(), 1u) << "the second caller joins the read under way";
  Answer();
  ASSERT_TRUE(ui::testing::Wait(first, 10s).has_value());
  ASSERT_TRUE(ui::testing::Wait(second, 10s).has_value());
  EXPECT_EQ(state_->symbol(), "$");
}

}  // namespace
}  // namespace zelk::app
