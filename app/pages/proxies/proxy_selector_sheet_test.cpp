// The node selection sheet on the virtual display against the real core: the grid follows the
// spinner one frame later, the latency action tests the shown group once however often it is
// pressed and reports in the message bar, a selection closes the sheet unless the site keeps
// it open, and the renew action reports the sync's outcome, nothing once the sheet has closed.
#include "app/pages/proxies/proxy_selector_sheet.h"

#include <gtest/gtest.h>
#include <gtkmm/label.h>

#include "app/pages/page_picture_testing.h"
#include "app/pages/proxies/proxies_view_testing.h"

namespace zelk::app::pages {
namespace {

using namespace std::chrono_literals;
using app::testing::ProxyPeer, app::testing::Pump, app::testing::WaitUntil;

// Starts a core with one select group of three nodes: two answered by local peers and "Dead 03",
// on a port where nothing listens. The page behind the sheet is a plain label, 420 by 760.
class ProxySelectorSheetTest : public app::testing::ProxiesViewTest {
 protected:
  void SetUp() override {
    // Calls DatabaseTest's setup directly, so the setup of the class in between is skipped and
    // this fixture starts its own core and page.
    DatabaseTest::SetUp();
    StartCore("proxies_sheet",
              {{"HK 01", hk_.port()}, {"JP 02", jp_.port()}, {"Dead 03", app::testing::UnusedLoopbackPort()}},
              {"{name: Proxy, type: select, proxies: [HK 01, JP 02, Dead 03]}"});
    // A fatal assertion inside StartCore returns from StartCore alone, so it has to be looked for
    // here before the page is shown.
    if (HasFatalFailure()) return;
    Show(std::make_unique<Gtk::Label>("dashboard"), 420, 760);
  }
  // Opens the sheet; the body once it is there.
  ProxySelectorSheetBody* Open(ProxySelectorSheetOptions options) {
    // Replaces any onReady the caller set; the tests read ready_ instead.
    options.onReady = [this] { ++ready_; };
    closed_ = showProxySelectorSheet(*view_, *store_, std::move(options));
    ProxySelectorSheetBody* body = nullptr;
    WaitUntil([&] {
      // Gives null as long as the top layer is no node sheet. After a timeout Open returns that
      // null, so callers check the body before using it.
      body = host_->top() ? dynamic_cast<ProxySelectorSheetBody*>(&host_->top()->panel()) : nullptr;
      return body != nullptr;
    });
    return body;
  }

  // Activates the button as the keyboard does, and waits for its click.
  static void Activate(Gtk::Button& button) {
    int clicks = 0;
    // GTK emits the click some time after activate() returns, so the click is counted and waited
    // for. The handler refers to the local counter and must be disconnected before the function
    // ends.
    auto c = button.signal_clicked().connect([&] { ++clicks; }, false);
    button.activate();
    WaitUntil([&] { return clicks > 0; });
    c.disconnect();
  }

  ProxyPeer hk_{1500}, jp_{1500};
  int ready_ = 0;
  std::optional<ui::Future<std::optional<int>>> closed_;
};

TEST_F(ProxySelectorSheetTest, TheGridComesAFrameLaterAndTheLatencyTestRunsOnce) {
  auto* body = Open({});
  ASSERT_NE(body, nullptr);
  // Open returns as soon as the layer is there, which is before the tick that builds the tab view.
  EXPECT_EQ(body->tabView(), nullptr) << "a spinner in the first frame";
  ASSERT_TRUE(WaitUntil([&] { return body->tabView() && ready_ == 1; }));
  // 760 * 0.78 is 592.8 and the sheet asks for 592; the tolerance of 2 covers the rounding.
  EXPECT_NEAR(body->get_height(), 760 * 0.78, 2);
  ASSERT_TRUE(WaitUntil([&] { return body->tabView()->groupView("Proxy") != nullptr; }));

  // Counted from here, because the peer may have been asked before. One more request after two
  // presses shows that the second press started no test.
  const size_t before = hk_.Seen("generate_204");
  Activate(body->latencyButton());
  EXPECT_TRUE(body->busy());
  EXPECT_FALSE(body->latencyButton().get_sensitive());
  EXPECT_FALSE(body->renewButton().get_sensitive());
  Activate(body->latencyButton());  // ignored: the action is running
  ASSERT_TRUE(body->message());
  EXPECT_EQ(body->message()->kind, 3);
  EXPECT_EQ(body->message()->text, "Testing node latency...");
  // busy() ends when the whole group has been tested, the dead node included, so this wait gets a
  // long limit.
  ASSERT_TRUE(WaitUntil([&] { return !body->busy(); }, 40000));
  EXPECT_EQ(*body->message(), (ProxySheetMessage{"Node test completed", 1}));
  EXPECT_EQ(hk_.Seen("generate_204"), before + 1);
  EXPECT_TRUE(body->latencyButton().get_sensitive());
  // Longer than the message bar's 200 ms slide, so the picture shows the bar fully open.
  Pump(300);
  testing::Draw(*window_->get_child(), "proxy_selector_sheet");
  EXPECT_EQ(ready_, 1);
}

TEST_F(ProxySelectorSheetTest, ASelectionClosesTheSheetUnlessTheSiteKeepsItOpen) {
  bool keepOpen = true;
  ProxySelectorSheetOptions options;
  // Holds keepOpen by reference: changing it later changes the answer of the sheet that is already
  // open.
  options.closeOnSelect = [&] { return !keepOpen; };
  auto* body = Open(options);
  ASSERT_TRUE(WaitUntil([&] { return body->tabView() && body->tabView()->groupView("Proxy"); }));
  // Looks among the cards bound at that moment and gives null when the name has none yet, so the
  // test waits for a card before it presses one.
  auto cardOf = [&](const std::string& name) -> ProxyCard* {
    for (ProxyCard* c : body->tabView()->groupView("Proxy")->boundCards())
      if (c->data()->proxy.name == name) return c;
    return nullptr;
  };
  ASSERT_TRUE(WaitUntil([&] { return cardOf("JP 02") != nullptr; }));
  Activate(cardOf("JP 02")->card());
  // The close would come from an idle callback, so the loop has to run for a while before a single
  // remaining layer proves anything.
  Pump(200);
  EXPECT_EQ(host_->layerCount(), 1u);
  EXPECT_EQ(store_->read(currentProfileProvider)->selectedMap.at("Proxy"), "JP 02");
  keepOpen = false;
  Activate(cardOf("HK 01")->card());
  ASSERT_TRUE(WaitUntil([&] { return closed_->IsDone(); }));
  EXPECT_EQ(store_->read(currentProfileProvider)->selectedMap.at("Proxy"), "HK 01");
}

TEST_F(ProxySelectorSheetTest, RenewReportsTheOutcomeAndNothingAfterTheSheetClosed) {
  struct Case {
    ui::Result<SubscriptionSyncOutcome> outcome;
    ProxySheetMessage shown;
  };
  // The third value of an outcome is usedLocalFallback. The cases cover both success texts, an
  // error text inside a normal result, and a failed result.
  const std::vector<Case> cases = {
      {SubscriptionSyncOutcome{std::nullopt, std::nullopt, true},
       {"Updated using local profile (network request failed)", 1}},
      {SubscriptionSyncOutcome{std::nullopt, std::nullopt, false}, {"Node subscription updated successfully", 1}},
      {SubscriptionSyncOutcome{"The plan has expired", std::nullopt, false}, {"The plan has expired", 2}},
      {ui::Fail(ui::Error::State("offline")), {"Failed to update profile: offline", 2}},
  };
  for (const auto& c : cases) {
    // Holds updateNodes at its first wait, so the progress message and the disabled button can be
    // checked before the outcome arrives.
    ui::Completer<ui::Unit> release;
    ProxySelectorSheetOptions options;
    options.updateNodes = [&]() -> ui::Task<ui::Result<SubscriptionSyncOutcome>> {
      co_await release.future();
      co_return c.outcome;
    };
    auto* body = Open(options);
    ASSERT_NE(body, nullptr);
    Activate(body->renewButton());
    EXPECT_EQ(*body->message(), (ProxySheetMessage{"Updating node subscription...", 3}));
    EXPECT_FALSE(body->latencyButton().get_sensitive());
    release.Complete(ui::Unit{});
    ASSERT_TRUE(WaitUntil([&] { return !body->busy(); }));
    EXPECT_EQ(*body->message(), c.shown);
    Activate(body->closeButton());
    // The old layer must be gone before the next round; otherwise Open would find the previous
    // body on top and return it.
    ASSERT_TRUE(WaitUntil([&] { return closed_->IsDone() && host_->layerCount() == 0; }));
  }

  // Closed while the update runs: the late outcome shows nowhere, the next opening is empty.
  ui::Completer<ui::Unit> release;
  ProxySelectorSheetOptions options;
  options.updateNodes = [&]() -> ui::Task<ui::Result<SubscriptionSyncOutcome>> {
    co_await release.future();
    co_return SubscriptionSyncOutcome{};
  };
  auto* body = Open(options);
  Activate(body->renewButton());
  // Takes the sheet away while the update still waits on `release`, which completes after that.
  host_->dismissTop();
  ASSERT_TRUE(WaitUntil([&] { return closed_->IsDone() && host_->layerCount() == 0; }));
  release.Complete(ui::Unit{});
  Pump(100);
  // Each opening makes its own notifier, so nothing from the earlier sheet may appear here.
  auto* next = Open({});
  EXPECT_FALSE(next->message().has_value());
}

}  // namespace
}  // namespace zelk::app::pages
