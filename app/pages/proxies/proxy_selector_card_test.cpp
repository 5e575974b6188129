// The dashboard's node selector on the virtual display against the real core, pressed through
// the X server's pointer: it names the node the traffic uses with its measured delay, opens the
// node sheet (scrolled to the pick once per opening), follows a pick made in the sheet, which
// the next connection follows too; without a usable subscription it says why and its red
// alert leads to the plans only while the shop is offered.
#include "app/pages/proxies/proxy_selector_card.h"

#include <gtest/gtest.h>

#include "app/pages/page_picture_testing.h"
#include "app/pages/proxies/proxies_view_testing.h"
#include "app/providers/subscription_status.h"
#include "app/widgets/testing/x_pointer_testing.h"

namespace zelk::app::pages {
namespace {

using namespace std::chrono_literals;
using app::testing::ProxyPeer, app::testing::Pump, app::testing::WaitUntil;

class ProxySelectorCardTest : public app::testing::ProxiesViewTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    StartCore("proxies_selector",
              {{"HK 01", hk_.port()}, {"JP 02", jp_.port()}, {"Dead 03", app::testing::UnusedLoopbackPort()}},
              {"{name: Proxy, type: select, proxies: [HK 01, JP 02, Dead 03, Auto]}",
               "{name: Auto, type: url-test, url: '" + test_url_ + "', interval: 3600, proxies: [HK 01, JP 02]}"});
    if (HasFatalFailure()) return;
    auto page = std::make_unique<Gtk::Box>(Gtk::Orientation::VERTICAL);
    auto* selector = Gtk::make_managed<ProxySelector>(*store_, ProxySelectorLinks{
                                                                   .storeShown = [this] { return store_shown_; },
                                                                   .openPlans = [this] { ++plans_; },
                                                               });
    selector->set_valign(Gtk::Align::END);
    selector->set_vexpand(true);
    selector->set_margin_start(16);
    selector->set_margin_end(16);
    selector->set_margin_bottom(16);
    page->append(*selector);
    selector_ = selector;
    Show(std::move(page), 420, 760);
  }
  void Press(Gtk::Widget& widget) {
    graphene_rect_t r;
    ASSERT_TRUE(gtk_widget_compute_bounds(widget.gobj(), GTK_WIDGET(window_->gobj()), &r));
    app::testing::XPointer pointer(window_->gobj());
    pointer.move(static_cast<int>(r.origin.x + r.size.width / 2), static_cast<int>(r.origin.y + r.size.height / 2), 30);
    pointer.button(1, true, 30);
    pointer.button(1, false, 100);
  }
  ProxyCard* SheetCard(const std::string& name) {
    ProxiesTabView* tab = selector_->sheetTabView();
    ProxyGroupView* grid = tab ? tab->groupView("Proxy") : nullptr;
    if (!grid) return nullptr;
    for (ProxyCard* c : grid->boundCards())
      if (c->data() && c->data()->proxy.name == name) return c;
    return nullptr;
  }
  // Opens the sheet with a press on the card; its node card of that name once the sheet has
  // risen and its grid has scrolled to the pick (the cards are rebound as it scrolls).
  ProxyCard* OpenSheetAt(const std::string& name) {
    Press(selector_->card());
    if (!WaitUntil([&] { return SheetCard(name) != nullptr; }, 20000)) return nullptr;
    Pump(500);
    return SheetCard(name);
  }

  ProxyPeer hk_, jp_;
  ProxySelector* selector_ = nullptr;
  bool store_shown_ = true;
  int plans_ = 0;
};

TEST_F(ProxySelectorCardTest, NamesTheNodeWithItsDelayAndFollowsAPickMadeInTheSheet) {
  EXPECT_EQ(selector_->shownGroup(), "Proxy");
  EXPECT_TRUE(selector_->usable());
  EXPECT_TRUE(selector_->hasNodes());
  EXPECT_EQ(selector_->text(), "HK 01") << "the core's choice of a selector without a pick";
  EXPECT_EQ(selector_->delayText(), "") << "never tested";

  // A measured delay shows in the pill; the dead node's failure would show nothing.
  ASSERT_TRUE(ui::testing::RunSync(delayTest(*store_, {Proxy{"HK 01", "Http", std::nullopt}}, test_url_), 40s));
  ASSERT_TRUE(WaitUntil([&] { return !selector_->delayText().empty(); }));
  EXPECT_TRUE(selector_->delayText().ends_with("ms")) << selector_->delayText();
  EXPECT_GT(std::stoi(selector_->delayText()), 0);
  Pump(100);
  testing::Draw(*window_->get_child(), "proxy_selector_card");

  // A press opens the sheet, scrolled to the pick once; a pick there closes it.
  ProxyCard* jp = OpenSheetAt("JP 02");
  ASSERT_NE(jp, nullptr);
  EXPECT_EQ(selector_->sheetScrolls(), 1);
  testing::Draw(*window_->get_child(), "proxy_selector_sheet_from_card");
  Press(jp->card());
  ASSERT_TRUE(WaitUntil([&] { return host_->layerCount() == 0; }));
  EXPECT_EQ(selector_->sheetTabView(), nullptr);
  EXPECT_EQ(selector_->text(), "JP 02");
  ASSERT_TRUE(ui::testing::RunLoopUntil([&] { return CoreNow("Proxy") == "JP 02"; }, 20s));
  const std::string marker = "/selector-" + std::to_string(::getpid());
  EXPECT_EQ(CurlThroughCore("http://127.0.0.1:" + std::to_string(target_.port()) + marker),
            "peer " + std::to_string(jp_.port()));
  EXPECT_EQ(jp_.Seen(marker), 1u);
  EXPECT_EQ(hk_.Seen(marker), 0u);

  // The automatic group picked: the card names it and the node it uses.
  ProxyCard* autoCard = OpenSheetAt("Auto");
  ASSERT_NE(autoCard, nullptr);
  EXPECT_EQ(selector_->sheetScrolls(), 2) << "once per opening";
  Press(autoCard->card());
  ASSERT_TRUE(WaitUntil([&] { return host_->layerCount() == 0; }));
  const auto autoNow = CoreNow("Auto");
  ASSERT_TRUE(autoNow.has_value());
  ASSERT_TRUE(WaitUntil([&] { return selector_->text() == "Auto - " + *autoNow; })) << selector_->text();
}

TEST_F(ProxySelectorCardTest, WithoutAUsableSubscriptionItSaysWhyAndTheAlertLeadsToThePlans) {
  store_->notifier(groupsProvider).setValue({});
  store_->notifier(subscriptionStatusProvider).setValue({false, "Your plan has expired"});
  ASSERT_TRUE(WaitUntil([&] { return !selector_->usable(); }));
  EXPECT_FALSE(selector_->hasNodes());
  EXPECT_EQ(selector_->text(), "Your plan has expired");
  EXPECT_EQ(selector_->delayText(), "");

  for (bool shop : {true, false}) {
    store_shown_ = shop;
    const int before = plans_;
    Press(selector_->card());
    EXPECT_EQ(host_->layerCount(), 0u) << "no sheet";
    ASSERT_TRUE(WaitUntil([&] { return selector_->alertShown(); }));
    EXPECT_EQ(selector_->alertText(), "Your plan has expired");
    Pump(400);
    EXPECT_TRUE(selector_->alertShown()) << "no time-out";
    if (shop) testing::Draw(*window_->get_child(), "proxy_selector_alert");
    Press(selector_->alertAction());
    ASSERT_TRUE(WaitUntil([&] { return !selector_->alertShown(); }));
    EXPECT_EQ(plans_, before + (shop ? 1 : 0)) << "shop " << shop;
  }

  // A valid status without nodes: the card offers an update of the nodes and opens the sheet.
  store_->notifier(subscriptionStatusProvider).setValue({true, std::nullopt});
  ASSERT_TRUE(WaitUntil([&] { return selector_->usable(); }));
  EXPECT_EQ(selector_->text(), "Click to update nodes");
  Press(selector_->card());
  ASSERT_TRUE(WaitUntil([&] { return host_->layerCount() == 1u; }));
  EXPECT_FALSE(selector_->alertShown());
  store_->notifier(subscriptionStatusProvider).setValue({false, std::nullopt});
  ASSERT_TRUE(WaitUntil([&] { return selector_->text() == "Invalid subscription"; }));
}

}  // namespace
}  // namespace zelk::app::pages
