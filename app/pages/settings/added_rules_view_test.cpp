// The added rules page over a database of its own, in a window: selection mode as the user
// drives it, and a delete that asks first.
#include <gtest/gtest.h>
#include <gtkmm/checkbutton.h>
#include <gtkmm/init.h>
#include <gtkmm/label.h>
#include <gtkmm/window.h>

#include "app/database/database_testing.h"
#include "app/database/rules_dao.h"
#include "app/l10n/l10n.h"
#include "app/pages/settings/added_rules_view.h"
#include "app/pages/settings/settings_testing.h"
#include "app/providers/database_providers.h"
#include "app/providers/query_notifier.h"
#include "app/state/answering_presenter_testing.h"
#include "app/state/global_state.h"
#include "app/widgets/context/context.h"
#include "app/widgets/input/text_field.h"
#include "app/widgets/list/sections.h"
#include "app/widgets/modal/modal_host.h"
#include "app/widgets/testing/main_loop_testing.h"
#include "app/widgets/testing/window_testing.h"
#include "app/widgets/testing/x_pointer_testing.h"

namespace zelk::app::settings_pages {
namespace {

// Gives each test its own store over the test database, a presenter that answers no until told
// otherwise, and a real window that receives pointer presses. Show must run before Click, which
// needs window_.
class AddedRulesPageTest : public db::testing::DatabaseTest {
 protected:
  static void SetUpTestSuite() { Gtk::init_gtkmm_internals(); }
  void SetUp() override {
    DatabaseTest::SetUp();
    AppLocalizations::load("en");
    app::testing::PublishTestTheme();
    globalState().SetPresenter(presenter_);
    // Overriding the database provider points the code under test at the fixture's database, so no
    // test reads or writes the user's rules.
    store_ = std::make_unique<ui::store::Container>(
        std::vector<ui::store::Override>{ui::store::OverrideWithValue(databaseProvider, &Db())});
    // An empty listener held for the whole test keeps the rule provider in use even before a page
    // listens to it.
    keep_ = store_->listen(globalRulesProvider, [](const auto*, const auto&) {});
    // The rules arrive asynchronously; a test that put rules before the first load finished could
    // not rely on the counts it sees.
    ASSERT_TRUE(app::testing::WaitUntil([&] { return store_->read(globalRulesProvider).hasData(); }, 10000));
  }
  // Order matters: the view holds a reference to the store, so the window and host go first, the
  // loop runs to let pending work finish, and only then do the store and the database under it go.
  void TearDown() override {
    if (window_) window_->destroy();
    host_.reset();
    window_.reset();
    app::testing::Pump(50);
    keep_ = {};
    store_.reset();
    globalState().SetPresenter(nullptr);
    DatabaseTest::TearDown();
  }
  AddedRulesView* Show() {
    auto* view = Gtk::make_managed<AddedRulesView>(*store_);
    host_ = std::make_unique<widgets::ModalHost>(*view);
    window_ = app::testing::PresentInWindow(*host_, 400, 600);
    app::testing::Pump(50);
    return view;
  }
  void Click(Gtk::Widget* widget) {
    // A failed ASSERT returns from Click only, not from the calling test, so a missing button is
    // reported and the test carries on without the press.
    ASSERT_TRUE(widget);
    app::testing::PressAt(window_->gobj(), widget->gobj());
    app::testing::Pump(30);
  }
  // Looks buttons up by accessible name rather than label, since a button may show just an icon;
  // null when none matches.
  Gtk::Button* Named(Gtk::Widget& root, const std::string& name) {
    std::vector<Gtk::Button*> buttons;
    page_testing::AllOf(root, buttons);
    for (auto* b : buttons)
      if (widgets::AccessibleNameOf(*b) == name) return b;
    return nullptr;
  }
  std::vector<Gtk::CheckButton*> Checks(Gtk::Widget& root) {
    std::vector<Gtk::CheckButton*> out;
    page_testing::AllOf(root, out);
    return out;
  }
  size_t Rules() { return store_->notifier(globalRulesProvider).list().size(); }

  std::shared_ptr<app::testing::AnsweringPresenter> presenter_ =
      std::make_shared<app::testing::AnsweringPresenter>(false);
  std::unique_ptr<ui::store::Container> store_;
  ui::store::Subscription keep_;
  std::unique_ptr<widgets::ModalHost> host_;
  std::unique_ptr<Gtk::Window> window_;
};

TEST_F(AddedRulesPageTest, ACheckBoxSelectsSelectAllTogglesAndDeleteAsksFirst) {
  const auto& l = AppLocalizations::of();
  auto& rules = store_->notifier(globalRulesProvider);
  for (const char* line : {"DOMAIN,a.example,DIRECT", "DOMAIN,b.example,REJECT", "DST-PORT,25,REJECT"})
    rules.put(Rule::parse(line));
  // A put shows up in the list later, so the page is opened only once all three rules are there.
  ASSERT_TRUE(app::testing::WaitUntil([&] { return Rules() == 3; }, 10000));
  auto* view = Show();
  ASSERT_TRUE(window_);
  ASSERT_EQ(Checks(*view).size(), 3u);
  EXPECT_TRUE(Named(*view, l.add()));
  // One selected row is enough to turn selection mode on, which is why the add button is expected
  // to vanish below.
  Click(Checks(*view)[0]);
  EXPECT_EQ(host_->layerCount(), 0u) << "the check box selects; it opens no dialog";
  EXPECT_EQ(view->selected().size(), 1u);
  EXPECT_FALSE(Named(*view, l.add()));
  Click(Named(*view, l.selectAll()));
  EXPECT_EQ(view->selected().size(), 3u);
  Click(Named(*view, l.selectAll()));
  EXPECT_TRUE(view->selected().empty()) << "select all again selects none";
  // In selection mode a tap on a row toggles it.
  Click(Checks(*view)[1]);
  // Rows are collected after the click, because each selection change rebuilds the list and leaves
  // older row pointers stale.
  std::vector<widgets::DecorationListItem*> rows;
  page_testing::AllOf(*view, rows);
  ASSERT_EQ(rows.size(), 3u);
  // Row 1 is already selected, so tapping row 2 makes two; outside selection mode the same tap
  // would open the rule dialog, hence the check for zero layers.
  Click(rows[2]);
  EXPECT_EQ(view->selected().size(), 2u);
  EXPECT_EQ(host_->layerCount(), 0u);
  // Delete asks; "Cancel" keeps every rule and the selection.
  Click(Named(*view, l.delete_()));
  // The presenter records the question and answers no at once, so rules and selection can be
  // checked right after the click.
  ASSERT_EQ(presenter_->dialogs.size(), 1u);
  EXPECT_EQ(presenter_->messages().back(), l.deleteMultipTip(l.rule()));
  EXPECT_EQ(Rules(), 3u);
  EXPECT_EQ(view->selected().size(), 2u);
  // Confirmed: the two go, from the list and from the database.
  presenter_->answer = true;
  Click(Named(*view, l.delete_()));
  // Three rules less the two selected leaves one.
  EXPECT_TRUE(app::testing::WaitUntil([&] { return Rules() == 1; }, 5000));
  EXPECT_TRUE(view->selected().empty());
  // Waited for separately from the list, since the list and the stored rows need not change at the
  // same moment.
  EXPECT_TRUE(app::testing::WaitUntil([&] { return Ok(Db().rulesDao().query().get()).size() == 1; }, 10000));
}

// The mapped label showing exactly the text, if any.
Gtk::Label* LabelShowing(Gtk::Widget& root, const std::string& text) {
  std::vector<Gtk::Label*> labels;
  page_testing::AllOf(root, labels);
  for (auto* label : labels)
    if (std::string(label->get_text()) == text) return label;
  return nullptr;
}

TEST_F(AddedRulesPageTest, TheRuleDialogKeepsAnEmptyContentOpenAndANewRuleGoesFirst) {
  const auto& l = AppLocalizations::of();
  store_->notifier(globalRulesProvider).put(Rule::parse("DOMAIN,old.example,DIRECT"));
  ASSERT_TRUE(app::testing::WaitUntil([&] { return Rules() == 1; }, 10000));
  auto* view = Show();
  ASSERT_TRUE(window_);
  Click(Named(*view, l.add()));
  ASSERT_TRUE(app::testing::WaitUntil([&] { return host_->layerCount() == 1; }, 5000)) << "the rule dialog opens";
  // The dialog lives in the host's top layer, not inside the view, so its widgets are searched for
  // from that panel.
  Gtk::Widget& dialog = host_->top()->panel();
  std::vector<Gtk::Button*> buttons;
  page_testing::AllOf(dialog, buttons);
  Gtk::Button* confirm = nullptr;
  for (auto* b : buttons)
    if (std::string(b->get_label()) == l.confirm()) confirm = b;
  ASSERT_TRUE(confirm);
  Click(confirm);
  EXPECT_EQ(host_->layerCount(), 1u) << "an empty content keeps the dialog open";
  EXPECT_TRUE(LabelShowing(dialog, l.emptyTip(l.content()))) << "with the field's message";
  std::vector<widgets::TextField*> fields;
  page_testing::AllOf(dialog, fields);
  ASSERT_EQ(fields.size(), 1u);
  // Just the content is typed; the DOMAIN and DIRECT parts of the rule expected below come from
  // the dialog's defaults.
  fields[0]->entry().set_text("new.example");
  Click(confirm);
  // Both conditions are awaited together, as the dialog closes before the new rule is sure to be
  // in the list.
  EXPECT_TRUE(app::testing::WaitUntil([&] { return host_->layerCount() == 0 && Rules() == 2; }, 5000));
  const std::vector<Rule> now = store_->notifier(globalRulesProvider).list();
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now.front().rawValue(), "DOMAIN,new.example,DIRECT") << "a new rule goes first, DIRECT by default";
}

}  // namespace
}  // namespace zelk::app::settings_pages
