// The on-demand and connections pages in a window: selection mode as the user drives it, and
// the connections list narrowed by chain chips and the search text.
#include <gtest/gtest.h>
#include <gtkmm/checkbutton.h>
#include <gtkmm/init.h>
#include <gtkmm/label.h>
#include <gtkmm/window.h>

#include "app/l10n/l10n.h"
#include "app/pages/settings/connections_view.h"
#include "app/pages/settings/on_demand_view.h"
#include "app/pages/settings/settings_testing.h"
#include "app/providers/config_state.h"
#include "app/widgets/chip/chips.h"
#include "app/widgets/context/context.h"
#include "app/widgets/modal/modal_host.h"
#include "app/widgets/testing/main_loop_testing.h"
#include "app/widgets/testing/window_testing.h"
#include "app/widgets/testing/x_keyboard_testing.h"
#include "app/widgets/testing/x_pointer_testing.h"

namespace zelk::app::settings_pages {
namespace {

using app::testing::Pump;

// The mapped button named `name` for the accessibility bus (or labelled so).
Gtk::Button* ButtonNamed(Gtk::Widget& root, const std::string& name) {
  std::vector<Gtk::Button*> buttons;
  page_testing::AllOf(root, buttons);
  for (auto* b : buttons)
    if (widgets::AccessibleNameOf(*b) == name) return b;
  return nullptr;
}

class ListPagesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Gtk::init_gtkmm_internals(); }
  void SetUp() override {
    AppLocalizations::load("en");
    app::testing::PublishTestTheme();
    store_ = std::make_unique<ui::store::Container>();
  }
  void TearDown() override {
    if (window_) window_->destroy();
    host_.reset();
    window_.reset();
    Pump(50);
    store_.reset();
  }
  template <class V>
  V* Show(V* view) {
    host_ = std::make_unique<widgets::ModalHost>(*view);
    window_ = app::testing::PresentInWindow(*host_, 400, 600);
    Pump(50);
    return view;
  }
  // A click on the widget, as the pointer makes it.
  void Click(Gtk::Widget* widget) {
    ASSERT_TRUE(widget);
    app::testing::PressAt(window_->gobj(), widget->gobj());
    Pump(30);
  }
  std::vector<Gtk::CheckButton*> Checks(Gtk::Widget& root) {
    std::vector<Gtk::CheckButton*> out;
    page_testing::AllOf(root, out);
    return out;
  }

  std::unique_ptr<ui::store::Container> store_;
  std::unique_ptr<widgets::ModalHost> host_;
  std::unique_ptr<Gtk::Window> window_;
};

TEST_F(ListPagesTest, TheOnDemandPageSelectsSelectsAllAndDeletesWithoutAQuestion) {
  const auto& l = AppLocalizations::of();
  store_->notifier(excludeSSIDsProvider).setValue({"A", "B", "C"});
  auto* view = Show(Gtk::make_managed<OnDemandView>(*store_));
  ASSERT_TRUE(window_);
  EXPECT_TRUE(ButtonNamed(*view, l.add()));
  EXPECT_FALSE(ButtonNamed(*view, l.delete_()));
  // A check box starts selection mode: delete and "Select all" replace "Add".
  ASSERT_EQ(Checks(*view).size(), 3u);
  Click(Checks(*view)[0]);
  EXPECT_EQ(host_->layerCount(), 0u) << "the check box selects; it opens nothing";
  EXPECT_EQ(view->selected(), (std::set<std::string>{"A"}));
  ASSERT_TRUE(ButtonNamed(*view, l.delete_()));
  EXPECT_FALSE(ButtonNamed(*view, l.add()));
  // "Select all" selects every name, and again none.
  Click(ButtonNamed(*view, l.selectAll()));
  EXPECT_EQ(view->selected(), (std::set<std::string>{"A", "B", "C"}));
  Click(ButtonNamed(*view, l.selectAll()));
  EXPECT_TRUE(view->selected().empty());
  EXPECT_TRUE(ButtonNamed(*view, l.add())) << "back to browsing";
  // Escape clears a selection and leaves the list.
  view->toggle("B");
  Pump(20);
  Checks(*view)[1]->grab_focus();
  app::testing::PressKey(XK_Escape);
  Pump(50);
  EXPECT_TRUE(view->selected().empty());
  // A and C selected and deleted: B stays, at once, the selection empty.
  view->toggle("A");
  view->toggle("C");
  Pump(20);
  Click(ButtonNamed(*view, l.delete_()));
  EXPECT_EQ(store_->read(excludeSSIDsProvider), std::vector<std::string>{"B"});
  EXPECT_TRUE(view->selected().empty());
}

TrackerInfo Connection(std::string id, int64_t bytes, std::vector<std::string> chains, std::string host) {
  TrackerInfo t;
  t.id = std::move(id);
  t.download = bytes;
  t.chains = std::move(chains);
  t.metadata.network = "tcp";
  t.metadata.host = std::move(host);
  t.metadata.destinationPort = "443";
  return t;
}

TEST_F(ListPagesTest, TheConnectionsPageNarrowsByChainChipsAndShowsItsEmptyState) {
  auto* view = Show(Gtk::make_managed<ConnectionsView>(*store_));
  ASSERT_TRUE(window_);
  view->applyConnections({Connection("1", 10, {"DIRECT"}, "a.example"),
                          Connection("2", 20, {"node", "Pick"}, "b.example"),
                          Connection("3", 30, {"node", "Pick"}, "c.example")});
  Pump(50);
  EXPECT_EQ(view->rows(), 3u);
  // A tap on a row's chain chip adds it as a keyword once; two taps keep one chip.
  std::vector<widgets::CommonChip*> chips;
  page_testing::AllOf(*view, chips);
  widgets::CommonChip* pick = nullptr;
  for (auto* c : chips)
    if (c->labelButton() && widgets::AccessibleNameOf(*c->labelButton()) == "Pick") pick = c;
  ASSERT_TRUE(pick) << "the chain chips are drawn";
  Click(pick->labelButton());
  view->addKeyword("Pick");
  Pump(20);
  EXPECT_EQ(view->controller().state().keywords, std::vector<std::string>{"Pick"});
  EXPECT_EQ(view->rows(), 2u);
  // The keyword's own chip, under the search field, removes it again.
  std::vector<widgets::CommonChip*> now;
  page_testing::AllOf(*view, now);
  widgets::CommonChip* keyword = nullptr;
  for (auto* c : now)
    if (c->closeButton() && c->labelButton() && widgets::AccessibleNameOf(*c->labelButton()) == "Pick") keyword = c;
  ASSERT_TRUE(keyword);
  Click(keyword->closeButton());
  EXPECT_TRUE(view->controller().state().keywords.empty());
  EXPECT_EQ(view->rows(), 3u);
  view->addKeyword("Pick");
  Pump(20);
  // The search text narrows further; a keyword nothing has empties the page.
  view->searchEntry().set_text("  C.EXAMPLE ");
  EXPECT_TRUE(app::testing::WaitUntil([&] { return view->rows() == 1u; }, 3000));
  view->addKeyword("nobody");
  Pump(20);
  EXPECT_EQ(view->rows(), 0u);
  std::vector<Gtk::Label*> labels;
  page_testing::AllOf(*view, labels);
  bool empty = false;
  for (auto* label : labels) empty = empty || label->get_text() == "No Connections at the moment";
  EXPECT_TRUE(empty) << "the empty state shows";
}

}  // namespace
}  // namespace zelk::app::settings_pages
