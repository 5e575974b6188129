// The override scripts page over a real database, in a window on the virtual display: the
// empty page offers "Add"; a new script's empty name is asked for (cancelling keeps the editor
// and stores nothing) and another script's name is refused; a script is applied to the
// subscription profile and removed from it; the back action first clears a selection, which
// deletes a script and its file after the question. The pictures are kept under shots/.
#include <gtest/gtest.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/init.h>
#include <gtkmm/textview.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "app/database/database_testing.h"
#include "app/l10n/l10n.h"
#include "app/pages/editor/editor_page.h"
#include "app/pages/page_picture_testing.h"
#include "app/pages/settings/scripts_view.h"
#include "app/paths/app_path.h"
#include "app/providers/database_providers.h"
#include "app/state/answering_presenter_testing.h"
#include "app/state/global_state.h"
#include "app/widgets/card/common_card.h"
#include "app/widgets/input/text_field.h"
#include "app/widgets/testing/frame_testing.h"
#include "app/widgets/testing/main_loop_testing.h"
#include "app/widgets/testing/window_testing.h"

namespace zelk::app::settings_pages {
namespace {

using app::testing::MappedOfKind;
using app::testing::Pump;
using app::testing::WaitUntil;

class ScriptsViewTest : public db::testing::DatabaseTest {
 protected:
  static void SetUpTestSuite() {
    Gtk::init_gtkmm_internals();
    // The scripts' files go below the data home, a directory of this test's own.
    static const std::string home = ::testing::TempDir() + "/scripts_view_home_" + std::to_string(::getpid());
    ::setenv("XDG_DATA_HOME", home.c_str(), 1);
  }
  void SetUp() override {
    DatabaseTest::SetUp();
    const std::string home = appPath().homeDirPath().value_or("");
    if (home.find("scripts_view_home_") == std::string::npos)
      GTEST_SKIP() << "the data home was fixed before this test: " << home;
    AppLocalizations::load("en");
    app::testing::PublishTestTheme();
    globalState().SetPresenter(presenter_);
    store_ = std::make_unique<ui::store::Container>(
        std::vector<ui::store::Override>{ui::store::OverrideWithValue(databaseProvider, &Db())});
    page_ = Gtk::make_managed<Gtk::Box>();
    ASSERT_TRUE(hosted_.Show(*page_, 1000, 700));
  }
  void TearDown() override {
    hosted_.Close();
    store_.reset();
    globalState().SetPresenter(nullptr);
    if (const auto home = appPath().homeDirPath(); home && home->find("scripts_view_home_") != std::string::npos)
      std::filesystem::remove_all(*home);
    DatabaseTest::TearDown();
  }
  ScriptsView* Open() {
    (void)widgets::showExtend(*page_, [this] { return ScriptsSheet(*store_, widgets::SheetType::sideSheet); },
                              {.maxWidth = 400, .blur = false});
    if (!WaitUntil([&] { return hosted_.host->layerCount() == 1 && hosted_.host->top()->value() >= 1; }))
      return nullptr;
    std::vector<ScriptsView*> views;
    MappedOfKind(*hosted_.host->top(), views);
    return views.empty() ? nullptr : views.front();
  }
  Gtk::Button* Named(Gtk::Widget& root, const std::string& name) {
    std::vector<Gtk::Button*> buttons;
    MappedOfKind(root, buttons);
    for (auto* b : buttons)
      if (widgets::AccessibleNameOf(*b) == name || std::string(b->get_label()) == name) return b;
    return nullptr;
  }
  bool Shows(Gtk::Widget& root, const std::string& text) {
    return pages::testing::Shows(pages::testing::ShownTexts(root), text);
  }
  // The top layer once `count` layers stand.
  Gtk::Widget* Top(size_t count) {
    if (!WaitUntil([&] { return hosted_.host->layerCount() == count && hosted_.host->top()->value() >= 1; }))
      return nullptr;
    return hosted_.host->top();
  }
  editor::EditorPage* Editor() {
    Gtk::Widget* top = Top(2);
    if (!top) return nullptr;
    std::vector<editor::EditorPage*> pages;
    MappedOfKind(*top, pages);
    return pages.empty() ? nullptr : pages.front();
  }
  // The name typed into the name dialog on top and confirmed (or cancelled).
  void AnswerName(const std::string& name, bool confirm) {
    Gtk::Widget* dialog = Top(3);
    ASSERT_TRUE(dialog) << "the name is asked for";
    std::vector<widgets::TextField*> fields;
    MappedOfKind(*dialog, fields);
    ASSERT_EQ(fields.size(), 1u);
    if (auto* entry = dynamic_cast<Gtk::Entry*>(&fields[0]->input()))
      entry->set_text(name);
    else if (auto* view = dynamic_cast<Gtk::TextView*>(&fields[0]->input()))
      view->get_buffer()->set_text(name);
    Named(*dialog, confirm ? "Confirm" : "Cancel")->activate();
  }
  std::vector<Script> Scripts() { return store_->notifier(scriptsProvider).list(); }
  // The card of a script, once shown.
  widgets::CommonCard* CardOf(ScriptsView& view, const std::string& label) {
    widgets::CommonCard* found = nullptr;
    (void)WaitUntil([&] {
      std::vector<widgets::CommonCard*> cards;
      MappedOfKind(view, cards);
      for (auto* card : cards)
        if (widgets::AccessibleNameOf(*card) == label) found = card;
      return found != nullptr;
    });
    return found;
  }
  // Activates the script's card once (as Enter on it does), then waits for the selection. The
  // stored rows arriving while the button is about to click leave its card in place.
  bool PressCard(ScriptsView& view, const Script& script) {
    widgets::CommonCard* card = CardOf(view, script.label);
    if (!card) return false;
    card->activate();
    return WaitUntil([&] { return view.selected() == std::optional<int64_t>(script.id); });
  }
  Profile Subscription() { return SubscriptionProfile(store_->read(profilesProvider)); }

  std::shared_ptr<app::testing::AnsweringPresenter> presenter_ =
      std::make_shared<app::testing::AnsweringPresenter>(true);
  std::unique_ptr<ui::store::Container> store_;
  Gtk::Box* page_ = nullptr;
  app::testing::HostedWindow hosted_;
};

TEST_F(ScriptsViewTest, ANewScriptIsNamedSavedRefusedUnderATakenNameAndApplied) {
  ScriptsView* view = Open();
  ASSERT_TRUE(view);
  ASSERT_TRUE(WaitUntil([&] { return Shows(*view, "No Script at the moment"); }));
  EXPECT_TRUE(Named(*view, "Add"));
  EXPECT_FALSE(Named(*view, "Edit"));
  (void)pages::testing::Draw(*hosted_.window, "scripts-view-empty");

  // Add: the default text with an empty name; leaving it unchanged closes at once.
  Named(*view, "Add")->activate();
  editor::EditorPage* editor = Editor();
  ASSERT_TRUE(editor);
  EXPECT_EQ(editor->text(), kDefaultScript);
  EXPECT_EQ(editor->title(), "");
  Named(*hosted_.host->top(), "Close")->activate();
  ASSERT_TRUE(WaitUntil([&] { return hosted_.host->layerCount() == 1; })) << "an unchanged editor closes at once";
  EXPECT_TRUE(presenter_->dialogs.empty());

  // A changed text saved without a name: the name is asked for; cancelled, nothing is stored.
  Named(*view, "Add")->activate();
  ASSERT_TRUE((editor = Editor()));
  editor->replaceText("const main = (c) => { c.mode = 'global'; return c; }");
  editor->saveButton().activate();
  AnswerName("", false);
  ASSERT_TRUE(WaitUntil([&] { return hosted_.host->layerCount() == 2; })) << "the editor stays";
  EXPECT_TRUE(Scripts().empty());
  editor->saveButton().activate();
  AnswerName("global", true);
  ASSERT_TRUE(WaitUntil([&] { return Scripts().size() == 1 && hosted_.host->layerCount() == 1; }))
      << "stored, and the editor closed";
  const Script first = Scripts()[0];
  EXPECT_EQ(first.label, "global");
  std::ifstream file(*appPath().getScriptPath(first.id));
  std::string stored((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(stored, "const main = (c) => { c.mode = 'global'; return c; }");

  // A second script under the first one's name is refused, and the editor stays.
  Named(*view, "Add")->activate();
  ASSERT_TRUE((editor = Editor()));
  editor->titleField().set_text("global");
  editor->saveButton().activate();
  ASSERT_TRUE(WaitUntil([&] { return !presenter_->dialogs.empty(); }));
  EXPECT_EQ(presenter_->messages().back(), "Current Name already exists");
  EXPECT_EQ(hosted_.host->layerCount(), 2u);
  EXPECT_EQ(Scripts().size(), 1u);
  editor->titleField().set_text("direct");
  editor->saveButton().activate();
  ASSERT_TRUE(WaitUntil([&] { return Scripts().size() == 2 && hosted_.host->layerCount() == 1; }));

  // Applied to the subscription profile: its card shows it; removed again, back to standard.
  auto subscription = [&] { return Subscription(); };
  ASSERT_TRUE(WaitUntil([&] { return Named(*view, "Apply to Subscription Configuration"); }));
  Named(*view, "Apply to Subscription Configuration")->activate();
  ASSERT_TRUE(WaitUntil([&] { return subscription().overwriteType == OverwriteType::script; }));
  EXPECT_EQ(subscription().scriptId, std::optional<int64_t>(first.id));
  ASSERT_TRUE(WaitUntil([&] { return Shows(*view, "Applied") && Named(*view, "Remove Application"); }));
  (void)pages::testing::Draw(*hosted_.window, "scripts-view-applied");
  Named(*view, "Remove Application")->activate();
  ASSERT_TRUE(
      WaitUntil([&] { return subscription().overwriteType == OverwriteType::standard && !subscription().scriptId; }));
}

TEST_F(ScriptsViewTest, TheBackActionClearsTheSelectionFirstAndADeleteTakesTheFile) {
  Script script = Script::create("rules");
  script = *script.save(*appPath().homeDirPath(), kDefaultScript);
  store_->notifier(scriptsProvider).put(script);
  ASSERT_TRUE(WaitUntil([&] { return Scripts().size() == 1; }));
  ScriptsView* view = Open();
  ASSERT_TRUE(view);
  ASSERT_TRUE(PressCard(*view, script));
  ASSERT_TRUE(WaitUntil([&] { return view->selected() == std::optional<int64_t>(script.id) && Named(*view, "Edit"); }));
  EXPECT_FALSE(Named(*view, "Add"));
  // Back: the selection goes, the page stays.
  Named(*hosted_.host->top(), "Close")->activate();
  ASSERT_TRUE(WaitUntil([&] { return !view->selected() && Named(*view, "Add"); }));
  EXPECT_EQ(hosted_.host->layerCount(), 1u);
  // Selected again and deleted after the question: the list and the file go.
  ASSERT_TRUE(PressCard(*view, script));
  ASSERT_TRUE(WaitUntil([&] { return Named(*view, "Delete"); }));
  Named(*view, "Delete")->activate();
  ASSERT_TRUE(WaitUntil([&] { return Scripts().empty() && !view->selected(); }));
  EXPECT_EQ(presenter_->messages().back(), "Are you sure you want to delete the current Script?");
  EXPECT_FALSE(std::filesystem::exists(*appPath().getScriptPath(script.id)));
}

// Another script stored while a button of a card is about to click (a button clicks a moment
// after Enter or Space) rebuilds the list: the card whose script did not change stays, so the
// click comes, once; the card's own tap too, and the keyboard stays on a button of such a card.
TEST_F(ScriptsViewTest, AnActivationDuringARebuildActsOnceAndTheKeyboardStaysOnItsButton) {
  Script rules = *Script::create("rules").save(*appPath().homeDirPath(), kDefaultScript);
  store_->notifier(scriptsProvider).put(rules);
  ScriptsView* view = Open();
  ASSERT_TRUE(view);
  widgets::CommonCard* card = CardOf(*view, "rules");
  ASSERT_TRUE(card);
  Gtk::Button* apply = Named(*card, "Apply to Subscription Configuration");
  ASSERT_TRUE(apply);
  apply->grab_focus();
  apply->activate();
  // Stored at once (the list is written ahead of the database), before the click.
  const Script second = *Script::create("other").save(*appPath().homeDirPath(), kDefaultScript);
  store_->notifier(scriptsProvider).put(second);
  ASSERT_EQ(Scripts().size(), 2u) << "the list changed before the click";
  EXPECT_EQ(CardOf(*view, "rules"), card) << "the unchanged card stays";
  ASSERT_TRUE(WaitUntil([&] { return Subscription().scriptId == std::optional<int64_t>(rules.id); }))
      << "the activation clicked";
  EXPECT_EQ(Subscription().overwriteType, OverwriteType::script);
  // The applied card is built again (it shows its chip); a later look finds one click only.
  ASSERT_TRUE(WaitUntil([&] { return Named(*view, "Remove Application"); }));
  Pump(400);
  const std::string applied = AppLocalizations::of().scriptAppliedToSubscription();
  EXPECT_EQ(std::count(presenter_->notices.begin(), presenter_->notices.end(), applied), 1);
  // The same for a card's own tap: selected, and kept through a third script's arrival.
  widgets::CommonCard* other = CardOf(*view, "other");
  ASSERT_TRUE(other);
  other->activate();
  store_->notifier(scriptsProvider).put(*Script::create("third").save(*appPath().homeDirPath(), kDefaultScript));
  ASSERT_TRUE(WaitUntil([&] { return view->selected().has_value(); }));
  EXPECT_EQ(view->selected(), std::optional<int64_t>(second.id));
  EXPECT_EQ(CardOf(*view, "other"), other);
  // The keyboard on a button of a card that stays is still there once the new card is shown.
  Gtk::Button* edit = Named(*other, "Edit");
  ASSERT_TRUE(edit);
  edit->grab_focus();
  ASSERT_EQ(hosted_.window->get_focus(), edit);
  store_->notifier(scriptsProvider).put(*Script::create("fourth").save(*appPath().homeDirPath(), kDefaultScript));
  ASSERT_TRUE(CardOf(*view, "fourth"));
  // A window whose focused button went moves the keyboard on at its next layout.
  ASSERT_TRUE(app::testing::PassesALayout(GTK_WIDGET(view->gobj())));
  EXPECT_EQ(hosted_.window->get_focus(), edit) << "the keyboard stays on the button";
}

}  // namespace
}  // namespace zelk::app::settings_pages
