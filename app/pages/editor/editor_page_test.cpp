// The code editor page in a side sheet on the virtual display, used with the X server's
// keyboard and pointer: save follows the changes, the title stops at 20 characters, find
// counts and steps through the matches and typing over a found match replaces it, undo and
// redo come from the page's menu, the selection menu lists what the selection allows, and
// leaving asks the opener. The pictures are kept under shots/ and checked.
#include <gtest/gtest.h>
#include <gtkmm/init.h>
#include <gtkmm/window.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "app/l10n/l10n.h"
#include "app/pages/editor/editor_page.h"
#include "app/pages/editor/find_panel.h"
#include "app/pages/editor/selection_menu.h"
#include "app/pages/page_picture_testing.h"
#include "app/widgets/modal/modal_host.h"
#include "app/widgets/popup/popup_menu.h"
#include "app/widgets/testing/main_loop_testing.h"
// Last: Xlib's macros clash with names in the headers above.
#include "app/widgets/testing/window_testing.h"
#include "app/widgets/testing/x_keyboard_testing.h"
#include "app/widgets/testing/x_pointer_testing.h"

namespace zelk::app::editor {
namespace {

using app::testing::Pump;
using app::testing::WaitUntil;

constexpr const char* kScript = "const main = (config) => {\n  config.mode = \"rule\";\n  return config;\n}";

TEST(EditorSelectionEntries, FollowTheSelection) {
  using A = SelectionAction;
  EXPECT_EQ(SelectionEntries(0, 10), (std::vector<A>{A::paste}));
  EXPECT_EQ(SelectionEntries(10, 10), (std::vector<A>{A::copy, A::paste, A::cut}));
  EXPECT_EQ(SelectionEntries(3, 10), (std::vector<A>{A::copy, A::paste, A::cut, A::selectAll}));
  EXPECT_EQ(FindResultText(3, 12, "none"), "3/12");
  EXPECT_EQ(FindResultText(0, 0, "none"), "none");
}

class EditorPageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Gtk::init_gtkmm_internals(); }
  void SetUp() override {
    AppLocalizations::load("en");
    app::testing::PublishTestTheme();
    page_ = Gtk::make_managed<Gtk::Box>();
    ASSERT_TRUE(hosted_.Show(*page_, 900, 700));
  }
  void TearDown() override {
    SetEditorLinks({});
    hosted_.Close();
  }
  // The page opened with the script, once its sheet has come in.
  EditorPage* Open(std::function<ui::Task<bool>(Gtk::Widget&, std::string, std::string)> onPop = {}) {
    EditorPageOptions o;
    o.title = "rules";
    o.content = kScript;
    o.languages = {EditorLanguage::javascript};
    o.onSave = [this](Gtk::Widget&, std::string title, std::string text) { saved_.emplace_back(title, text); };
    o.onPop = std::move(onPop);
    (void)OpenEditorPage(*page_, std::move(o));
    if (!WaitUntil([&] { return host_->layerCount() == 1 && host_->top()->value() >= 1; })) return nullptr;
    std::vector<EditorPage*> pages;
    app::testing::MappedOfKind(*host_->top(), pages);
    return pages.empty() ? nullptr : pages.front();
  }
  void Click(Gtk::Widget& w) { app::testing::PressAt(window_->gobj(), w.gobj()); }
  // The menu's row with the label, in the popup layer on top.
  Gtk::Button* MenuRow(const std::string& label) {
    if (host_->layerCount() < 2) return nullptr;
    std::vector<Gtk::Button*> buttons;
    app::testing::MappedOfKind(*host_->top(), buttons);
    for (Gtk::Button* b : buttons)
      if (std::string(b->get_tooltip_text()) == label) return b;
    return nullptr;
  }
  void MenuAction(EditorPage& page, const std::string& label) {
    Click(page.moreButton());
    ASSERT_TRUE(WaitUntil([&] { return MenuRow(label) && host_->top()->value() >= 1; })) << label;
    Click(*MenuRow(label));
    ASSERT_TRUE(WaitUntil([&] { return host_->layerCount() == 1; })) << "the menu closes";
  }
  pages::testing::Picture Shot(const std::string& name) { return pages::testing::Draw(*host_, name); }

  Gtk::Box* page_ = nullptr;
  app::testing::HostedWindow hosted_;
  std::unique_ptr<widgets::ModalHost>& host_ = hosted_.host;
  std::unique_ptr<Gtk::Window>& window_ = hosted_.window;
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(EditorPageTest, SaveFollowsTheTextAndTheTitle) {
  EditorPage* page = Open();
  ASSERT_TRUE(page);
  EXPECT_FALSE(page->saveButton().get_sensitive());
  (void)Shot("editor-opened");
  // A character typed and deleted again: save comes and goes.
  gtk_widget_grab_focus(GTK_WIDGET(page->view()));
  Pump(50);
  app::testing::TypeText("x");
  ASSERT_TRUE(WaitUntil([&] { return page->saveButton().get_sensitive(); }));
  app::testing::PressKey(XK_BackSpace);
  ASSERT_TRUE(WaitUntil([&] { return !page->saveButton().get_sensitive(); }));
  // The title alone enables it; more than 20 characters cannot be typed.
  page->titleField().grab_focus();
  Pump(50);
  app::testing::PressKey(XK_End);
  app::testing::TypeText("-and-a-very-long-name");
  ASSERT_TRUE(WaitUntil([&] { return page->saveButton().get_sensitive(); }));
  EXPECT_EQ(page->title().size(), 20u) << page->title();
  Click(page->saveButton());
  ASSERT_TRUE(WaitUntil([&] { return !saved_.empty(); }));
  EXPECT_EQ(saved_.front().first, page->title());
  EXPECT_EQ(saved_.front().second, kScript);
}

TEST_F(EditorPageTest, FindCountsTheMatchesAndTypingOverOneReplacesItUntilUndone) {
  EditorPage* page = Open();
  ASSERT_TRUE(page);
  MenuAction(*page, "Search");
  auto inputHasKeyboard = [&] {
    Gtk::Widget* focus = window_->get_focus();
    return focus && (focus == &page->findPanel().input() || focus->is_ancestor(page->findPanel().input()));
  };
  ASSERT_TRUE(WaitUntil([&] { return page->findPanel().active() && inputHasKeyboard(); }));
  app::testing::TypeText("nothing-like-it");
  // Every key reached the input before its text is cleared: on a loaded machine the last ones
  // may still be on their way, and "none" already shows after the first few.
  ASSERT_TRUE(WaitUntil([&] { return page->findPanel().input().get_text() == "nothing-like-it"; }))
      << page->findPanel().input().get_text();
  ASSERT_TRUE(WaitUntil([&] { return page->findPanel().resultText() == "none"; }));
  (void)Shot("editor-find-none");
  page->findPanel().input().set_text("");
  app::testing::TypeText("config");
  // "config" three times: the first selected as typed, Enter goes on to the second.
  ASSERT_TRUE(WaitUntil([&] { return page->findPanel().resultText() == "1/3"; })) << page->findPanel().resultText();
  app::testing::PressKey(XK_Return);
  ASSERT_TRUE(WaitUntil([&] { return page->findPanel().resultText() == "2/3"; })) << page->findPanel().resultText();
  EXPECT_TRUE(inputHasKeyboard()) << "the keyboard stays in the input";
  const auto found = Shot("editor-find-second");
  // The case toggle: "Config" matches nothing with it on.
  page->findPanel().input().set_text("Config");
  ASSERT_TRUE(WaitUntil([&] { return page->findPanel().resultText().ends_with("/3"); }))
      << page->findPanel().resultText();
  std::vector<Gtk::ToggleButton*> toggles;
  app::testing::MappedOfKind(page->findPanel(), toggles);
  ASSERT_EQ(toggles.size(), 2u);
  Click(*toggles[0]);
  ASSERT_TRUE(WaitUntil([&] { return page->findPanel().resultText() == "none"; })) << page->findPanel().resultText();
  Click(*toggles[0]);
  // The regular expression ".*" toggle: "mode|return" finds two lines.
  page->findPanel().input().set_text("mode|return");
  Click(*toggles[1]);
  ASSERT_TRUE(WaitUntil([&] { return page->findPanel().resultText().ends_with("/2"); }))
      << page->findPanel().resultText();
  Click(*toggles[1]);

  // Typed over the found "rule": the match is replaced.
  page->findPanel().input().set_text("rule");
  ASSERT_TRUE(WaitUntil([&] { return page->findPanel().resultText() == "1/1"; }));
  gtk_widget_grab_focus(GTK_WIDGET(page->view()));
  Pump(50);
  app::testing::TypeText("global");
  ASSERT_TRUE(WaitUntil([&] { return page->text().find("config.mode = \"global\"") != std::string::npos; }))
      << page->text();
  const auto replaced = Shot("editor-replaced");
  // Undo from the menu takes the typed word away, and again brings "rule" back; redo puts the
  // word back.
  MenuAction(*page, "undo");
  ASSERT_TRUE(WaitUntil([&] { return page->text().find("\"global\"") == std::string::npos; })) << page->text();
  MenuAction(*page, "undo");
  ASSERT_TRUE(WaitUntil([&] { return page->text().find("\"rule\"") != std::string::npos; })) << page->text();
  MenuAction(*page, "redo");
  MenuAction(*page, "redo");
  ASSERT_TRUE(WaitUntil([&] { return page->text().find("\"global\"") != std::string::npos; })) << page->text();
  // Close leaves find mode.
  std::vector<Gtk::Button*> buttons;
  app::testing::MappedOfKind(page->findPanel(), buttons);
  Gtk::Button* close = nullptr;
  for (auto* b : buttons)
    if (std::string(b->get_tooltip_text()) == "Close") close = b;
  ASSERT_TRUE(close);
  Click(*close);
  EXPECT_TRUE(WaitUntil([&] { return !page->findPanel().active(); }));
  // Pictures differ where the text and the panel changed.
  EXPECT_NE(found.bytes, replaced.bytes);
}

TEST_F(EditorPageTest, TheSelectionMenuListsWhatTheSelectionAllows) {
  EditorPage* page = Open();
  ASSERT_TRUE(page);
  auto labels = [&] {
    std::vector<Gtk::Button*> buttons;
    app::testing::MappedOfKind(*page, buttons);
    std::vector<std::string> out;
    for (auto* b : buttons)
      if (b->get_parent() && b->get_parent()->has_css_class("selection-toolbar"))
        out.push_back(std::string(b->get_label()));
    return out;
  };
  app::testing::XPointer pointer(window_->gobj());
  graphene_rect_t r;
  ASSERT_TRUE(gtk_widget_compute_bounds(GTK_WIDGET(page->view()), GTK_WIDGET(window_->gobj()), &r));
  const int x = static_cast<int>(r.origin.x + r.size.width / 2), y = static_cast<int>(r.origin.y + r.size.height * 0.8);
  pointer.move(x, y, 50);
  pointer.button(3, true, 20);
  pointer.button(3, false, 100);
  ASSERT_TRUE(WaitUntil([&] { return page->selectionMenuShown(); }));
  EXPECT_EQ(labels(), (std::vector<std::string>{"Paste"}));
  (void)Shot("editor-selection-menu-empty");
  // All text selected: copy, paste, cut.
  gtk_widget_grab_focus(GTK_WIDGET(page->view()));
  app::testing::PressKey(XK_a, /*control=*/true);
  pointer.button(3, true, 20);
  pointer.button(3, false, 100);
  ASSERT_TRUE(WaitUntil([&] {
    return labels() == std::vector<std::string>{"Copy", "Paste", "Cut"};
  })) << labels().size();
  (void)Shot("editor-selection-menu-all");
  // Cut empties the editor and the menu goes.
  std::vector<Gtk::Button*> buttons;
  app::testing::MappedOfKind(*page, buttons);
  for (auto* b : buttons)
    if (std::string(b->get_label()) == "Cut") Click(*b);
  EXPECT_TRUE(WaitUntil([&] { return page->text().empty() && !page->selectionMenuShown(); })) << page->text();
}

TEST_F(EditorPageTest, LeavingAsksTheOpenerAndImportsReplaceTheTextAsOneStep) {
  int asked = 0;
  bool allow = false;
  EditorPage* page = Open([&](Gtk::Widget&, std::string, std::string) -> ui::Task<bool> {
    ++asked;
    co_return allow;
  });
  ASSERT_TRUE(page);
  char dir[] = "/tmp/editor-import-XXXXXX";
  ASSERT_TRUE(::mkdtemp(dir));
  const std::string file = std::string(dir) + "/import.js";
  std::ofstream(file) << "const main = (c) => c;\n";
  SetEditorLinks({.fetchText = [](std::string url) -> ui::Task<ui::Result<std::string>> {
                    co_return url == "http://127.0.0.1/empty" ? std::string() : std::string("// from ") + url;
                  },
                  .pickFile = [file]() -> ui::Task<std::optional<std::string>> { co_return file; }});
  ui::Spawn(page->importFromFile());
  ASSERT_TRUE(WaitUntil([&] { return page->text() == "const main = (c) => c;\n"; })) << page->text();
  // An empty response empties the editor; undo brings the file's text back.
  ui::Spawn(page->importFromUrl());
  ASSERT_TRUE(WaitUntil([&] { return host_->layerCount() == 2 && host_->top()->value() >= 1; }));
  app::testing::TypeText("not an address");
  Pump(100);
  (void)Shot("editor-import-url-invalid");
  app::testing::PressKey(XK_a, /*control=*/true);
  app::testing::TypeText("http://127.0.0.1/empty");
  Pump(100);
  (void)Shot("editor-import-url-valid");
  std::vector<Gtk::Button*> buttons;
  app::testing::MappedOfKind(*host_->top(), buttons);
  Gtk::Button* confirm = nullptr;
  for (auto* b : buttons)
    if (std::string(b->get_label()) == "Confirm") confirm = b;
  ASSERT_TRUE(confirm);
  Click(*confirm);
  ASSERT_TRUE(WaitUntil([&] { return page->text().empty(); })) << page->text();
  page->undo();
  EXPECT_EQ(page->text(), "const main = (c) => c;\n");
  // The opener's new text cannot be undone.
  page->update("rules", "// new\n");
  EXPECT_EQ(page->text(), "// new\n");
  EXPECT_FALSE(page->canUndo());

  // Escape asks; the answer no keeps the page, yes closes it.
  ASSERT_TRUE(WaitUntil([&] { return host_->layerCount() == 1; }));
  gtk_widget_grab_focus(GTK_WIDGET(page->view()));
  app::testing::PressKey(XK_Escape);
  ASSERT_TRUE(WaitUntil([&] { return asked == 1; }));
  Pump(300);
  EXPECT_EQ(host_->layerCount(), 1u);
  allow = true;
  app::testing::PressKey(XK_Escape);
  EXPECT_TRUE(WaitUntil([&] { return host_->layerCount() == 0; }));
  EXPECT_EQ(asked, 2);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zelk::app::editor
