// The proxies tab on the virtual display against the real core, driven through the X server's
// pointer: the groups become tabs over grids of cards, a delay test shows real delays of local
// peers and the dead node as a red timeout, a tap on a card makes the next connection through
// the core go to that node's peer, and the more menu jumps to a group.
#include "app/pages/proxies/proxies_tab_view.h"

#include <gtest/gtest.h>

#include "app/pages/page_picture_testing.h"
#include "app/pages/proxies/proxies_view_testing.h"
#include "app/widgets/context/context.h"
#include "app/widgets/testing/display_test_setup.h"
#include "app/widgets/testing/x_pointer_testing.h"

namespace zelk::app::pages {
namespace {

using namespace std::chrono_literals;
using app::testing::ProxyPeer, app::testing::Pump, app::testing::WaitUntil;

// Where a widget's centre is in the window.
std::pair<int, int> CentreIn(Gtk::Widget& widget, Gtk::Window& window) {
  graphene_rect_t r;
  EXPECT_TRUE(gtk_widget_compute_bounds(widget.gobj(), GTK_WIDGET(window.gobj()), &r));
  return {static_cast<int>(r.origin.x + r.size.width / 2), static_cast<int>(r.origin.y + r.size.height / 2)};
}

class ProxiesTabViewTest : public app::testing::ProxiesViewTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    const int dead = app::testing::UnusedLoopbackPort();
    StartCore("proxies_tab", {{"HK 01", hk_.port()}, {"JP 02", jp_.port()}, {"Dead 03", dead}},
              {"{name: Proxy, type: select, proxies: [HK 01, JP 02, Dead 03]}",
               "{name: Auto, type: url-test, url: '" + test_url_ + "', interval: 3600, proxies: [HK 01, JP 02]}"});
    if (HasFatalFailure()) return;
    auto view = std::make_unique<ProxiesTabView>(*store_, [this] { ++chosen_; });
    tab_ = view.get();
    Show(std::move(view), 900, 600);
  }

  ProxyCard* Card(const std::string& group, const std::string& name) {
    ProxyGroupView* grid = tab_->groupView(group);
    if (!grid) return nullptr;
    for (ProxyCard* c : grid->boundCards()) {
      if (c->data() && c->data()->proxy.name == name) return c;
    }
    return nullptr;
  }
  void Press(Gtk::Widget& widget) {
    app::testing::XPointer pointer(window_->gobj());
    auto [x, y] = CentreIn(widget, *window_);
    pointer.move(x, y, 30);
    pointer.button(1, true, 30);
    pointer.button(1, false, 100);
  }

  ProxyPeer hk_, jp_;
  ProxiesTabView* tab_ = nullptr;
  int chosen_ = 0;
};

TEST_F(ProxiesTabViewTest, GroupsDelaysAndASelectionThatTheNextConnectionFollows) {
  ASSERT_FALSE(tab_->emptyShown());
  ASSERT_EQ(tab_->tabs().size(), 2u);
  EXPECT_EQ(widgets::AccessibleNameOf(*tab_->tabs()[0]), "Proxy");
  EXPECT_EQ(widgets::AccessibleNameOf(*tab_->tabs()[1]), "Auto");
  EXPECT_EQ(tab_->currentIndex(), 0u);
  ASSERT_TRUE(WaitUntil([&] { return store_->read(currentProfileProvider)->currentGroupName == "Proxy"; }));
  // Both tabs have grids: the shown one and its neighbour.
  ASSERT_TRUE(WaitUntil([&] { return Card("Proxy", "HK 01") && Card("Proxy", "Dead 03"); }));
  EXPECT_NE(tab_->groupView("Auto"), nullptr);
  ProxyCard* hk = Card("Proxy", "HK 01");
  EXPECT_EQ(hk->chip().kind, DelayChipKind::untested);
  EXPECT_TRUE(hk->selected()) << "the core's choice of a selector without a pick";
  EXPECT_TRUE(hk->checkShown());

  // The chip tests its own proxy only.
  // The URL-test group measured its members when the core started: count from here.
  const size_t hkBefore = hk_.Seen("generate_204"), jpBefore = jp_.Seen("generate_204");
  Press(hk->chipButton());
  EXPECT_EQ(chosen_, 0) << "the chip's press is not the card's";
  ASSERT_TRUE(WaitUntil([&] { return Card("Proxy", "HK 01")->chip().kind == DelayChipKind::measured; }, 30000));
  EXPECT_GT(hk_.Seen("generate_204"), hkBefore);
  EXPECT_EQ(jp_.Seen("generate_204"), jpBefore);
  EXPECT_EQ(Card("Proxy", "JP 02")->chip().kind, DelayChipKind::untested);
  const auto hkLook = Card("Proxy", "HK 01")->chip();
  EXPECT_NE(hkLook.text, "Timeout");
  EXPECT_EQ(hkLook.colour, proxyCardDelayColour(1));

  // The whole group: the dead node fails.
  ASSERT_TRUE(ui::testing::RunSync(delayTest(*store_, tab_->currentGroup()->all, test_url_), 40s));
  ASSERT_TRUE(WaitUntil([&] { return Card("Proxy", "Dead 03")->chip().kind == DelayChipKind::measured; }, 10000));
  EXPECT_EQ(Card("Proxy", "Dead 03")->chip().text, "Timeout");
  EXPECT_EQ(Card("Proxy", "Dead 03")->chip().colour, proxyCardDelayColour(-1));
  EXPECT_EQ(Card("Proxy", "JP 02")->chip().kind, DelayChipKind::measured);
  EXPECT_EQ(Card("Proxy", "JP 02")->chip().colour, proxyCardDelayColour(1));
  Pump(200);
  auto shot = testing::Draw(*window_->get_child(), "proxies_tab");
  EXPECT_EQ(shot.width, 900);

  // A tap on JP 02: stored at once, the core follows after the debounce, and the next
  // connection through the core reaches JP 02's peer.
  Press(Card("Proxy", "JP 02")->card());
  EXPECT_EQ(chosen_, 1);
  EXPECT_EQ(store_->read(currentProfileProvider)->selectedMap.at("Proxy"), "JP 02");
  ASSERT_TRUE(WaitUntil([&] { return Card("Proxy", "JP 02")->selected() && !Card("Proxy", "HK 01")->selected(); }));
  ASSERT_TRUE(ui::testing::RunLoopUntil([&] { return CoreNow("Proxy") == "JP 02"; }, 20s));
  const std::string marker = "/through-" + std::to_string(::getpid());
  EXPECT_EQ(CurlThroughCore("http://127.0.0.1:" + std::to_string(target_.port()) + marker),
            "peer " + std::to_string(jp_.port()));
  EXPECT_EQ(jp_.Seen(marker), 1u);
  EXPECT_EQ(hk_.Seen(marker), 0u);
}

TEST_F(ProxiesTabViewTest, ComputedGroupMarksAndTheTabStoredAsCurrent) {
  tab_->selectTab(1);
  ASSERT_TRUE(WaitUntil([&] { return store_->read(currentProfileProvider)->currentGroupName == "Auto"; }));
  ASSERT_TRUE(WaitUntil([&] { return Card("Auto", "HK 01") && Card("Auto", "JP 02"); }));
  const std::string now = CoreNow("Auto").value_or("");
  ASSERT_FALSE(now.empty());
  const std::string other = now == "HK 01" ? "JP 02" : "HK 01";
  EXPECT_TRUE(Card("Auto", now)->selected());
  EXPECT_FALSE(Card("Auto", now)->checkShown()) << "a computed group shows the fixed-pick badge instead";
  EXPECT_FALSE(Card("Auto", now)->fixedMarkShown());

  // A tap on the automatic choice stores nothing; on the other it fixes it; again releases it.
  Press(Card("Auto", now)->card());
  EXPECT_EQ(chosen_, 0);
  EXPECT_FALSE(store_->read(currentProfileProvider)->selectedMap.contains("Auto"));
  Press(Card("Auto", other)->card());
  EXPECT_EQ(chosen_, 1);
  EXPECT_EQ(store_->read(currentProfileProvider)->selectedMap.at("Auto"), other);
  ASSERT_TRUE(WaitUntil([&] { return Card("Auto", other)->fixedMarkShown(); }));
  ASSERT_TRUE(ui::testing::RunLoopUntil([&] { return CoreNow("Auto") == other; }, 20s));
  Press(Card("Auto", other)->card());
  EXPECT_EQ(store_->read(currentProfileProvider)->selectedMap.at("Auto"), "");
  ASSERT_TRUE(WaitUntil([&] { return !Card("Auto", other)->fixedMarkShown(); }));
}

}  // namespace
}  // namespace zelk::app::pages
