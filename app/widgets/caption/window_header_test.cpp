// The caption bar in a real window on a virtual display, over a desktop that answers from its
// fields: sizes, glyphs and tooltips that follow the window, and what each button does.
#include "app/widgets/caption/window_header.h"

#include <gtest/gtest.h>

#include "app/common/async/testing.h"
#include "app/l10n/intl/messages_all.h"
#include "app/l10n/l10n.h"
#include "app/l10n/message_registry.h"
#include "app/widgets/testing/display_test_setup.h"
#include "app/window/fake_window_manager.h"

namespace zelk::app {
namespace {

using namespace std::chrono_literals;
using ui::testing::RunLoopUntil;
using zelk::app::testing::FakeWindowManager;

std::string Tooltip(GtkWidget* w) {
  const char* t = gtk_widget_get_tooltip_text(w);
  // A widget without a tooltip gives null, from which a std::string must not be built.
  return t ? t : "";
}

// Each test gets its own fake window manager and a 600 x 400 window with the header above an
// expanding label, which takes the spare height so that the bar keeps its own.
class WindowHeaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    header_ = std::make_unique<WindowHeader>(wm_, [this] { ++closes_; });
    window_ = GTK_WINDOW(gtk_window_new());
    gtk_window_set_default_size(window_, 600, 400);
    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_append(GTK_BOX(column), header_->widget());
    GtkWidget* content = gtk_label_new("content");
    gtk_widget_set_vexpand(content, TRUE);
    gtk_box_append(GTK_BOX(column), content);
    gtk_window_set_child(window_, column);
    gtk_window_present(window_);
    // Presenting only asks for the window; size and mapping come from later turns of the main
    // loop, and until then the width reads 0.
    ASSERT_TRUE(RunLoopUntil(
        [&] { return gtk_widget_get_mapped(header_->widget()) && gtk_widget_get_width(header_->widget()) > 0; }, 10s));
  }
  void TearDown() override {
    // The window goes first; the header holds its own reference to the bar, so its destructor
    // still finds live widgets.
    gtk_window_destroy(window_);
    header_.reset();
  }
  // Emits the signal itself, so the handlers run without a pointer, and before the call returns.
  void Click(GtkWidget* button) { g_signal_emit_by_name(button, "clicked"); }
  WindowHeaderActions& actions() { return header_->actions(); }

  FakeWindowManager wm_;
  std::unique_ptr<WindowHeader> header_;
  GtkWindow* window_ = nullptr;
  int closes_ = 0;
};

TEST_F(WindowHeaderTest, TheBarIs32PixelsHighWithItsButtonsAtTheRightEnd) {
  EXPECT_EQ(gtk_widget_get_height(header_->widget()), WindowHeaderBar::kHeight);
  EXPECT_EQ(gtk_widget_get_width(header_->widget()), 600);
  GtkWidget* buttons[] = {actions().pinButton(), actions().minimizeButton(), actions().maximizeButton(),
                          actions().closeButton()};
  // right is the end of the button before. With no spacing in the row, four buttons of 46 take 184
  // of the 600 pixels and start at 416, 462, 508 and 554.
  double right = 0;
  for (GtkWidget* b : buttons) {
    EXPECT_EQ(gtk_widget_get_width(b), WindowHeaderActions::kButtonWidth);
    EXPECT_EQ(gtk_widget_get_height(b), WindowHeaderActions::kButtonHeight);
    double x = 0, y = 0;
    ASSERT_TRUE(gtk_widget_translate_coordinates(b, header_->widget(), 0, 0, &x, &y));
    EXPECT_GE(x, right) << "left to right";
    right = x + gtk_widget_get_width(b);
  }
  EXPECT_EQ(right, 600);
}

TEST_F(WindowHeaderTest, GlyphsAndTooltipsFollowTheWindow) {
  // The events add up. After enterFullScreen both flags are set, so unmaximize leaves only full
  // screen standing and the tooltip does not change; leaveFullScreen then clears the last one.
  struct Case {
    WindowEvent event;
    CaptionGlyph glyph;
    const char* tooltip;
  } cases[] = {
      {WindowEvent::maximize, CaptionGlyph::restore, "Restore down"},
      {WindowEvent::enterFullScreen, CaptionGlyph::restore, "Exit full screen"},
      {WindowEvent::unmaximize, CaptionGlyph::restore, "Exit full screen"},
      {WindowEvent::leaveFullScreen, CaptionGlyph::maximize, "Maximize"},
  };
  EXPECT_EQ(actions().maximizeGlyph(), CaptionGlyph::maximize);
  EXPECT_EQ(Tooltip(actions().maximizeButton()), "Maximize");
  EXPECT_EQ(Tooltip(actions().minimizeButton()), "Minimize");
  EXPECT_EQ(Tooltip(actions().closeButton()), "Close");
  for (const auto& c : cases) {
    wm_.Fire(c.event);
    EXPECT_EQ(actions().maximizeGlyph(), c.glyph) << c.tooltip;
    EXPECT_EQ(Tooltip(actions().maximizeButton()), c.tooltip);
  }
}

// The shipped tables keep the caption's texts in English; a small table stands in for one
// that translates them.
const MessageTable* CaptionTables(std::string_view name) {
  static constexpr MessageEntry kRows[] = {
      {"close", "Закрыть"}, {"minimize", "Свернуть"}, {"pinWindow", "Закрепить"}, {"unmaximize", "Восстановить"}};
  static constexpr MessageTable kRussian{"ru", kRows};
  // Other names fall through to the shipped tables, so "en" is still found there. The rows are
  // static, so the returned pointer stays valid.
  return name == "ru" ? &kRussian : findExactMessageTable(name);
}

TEST_F(WindowHeaderTest, RefreshedTextsComeFromTheLanguageLoadedSinceAndKeepTheWindowsState) {
  ScopedMessageRegistry registry(&CaptionTables);
  AppLocalizations::load("en");
  wm_.Fire(WindowEvent::maximize);
  ASSERT_EQ(Tooltip(actions().maximizeButton()), "Restore down");
  AppLocalizations::load("ru");
  EXPECT_EQ(Tooltip(actions().closeButton()), "Close");  // nothing redraws before it is told
  actions().refreshTexts();
  EXPECT_EQ(Tooltip(actions().closeButton()), "Закрыть");
  EXPECT_EQ(Tooltip(actions().minimizeButton()), "Свернуть");
  EXPECT_EQ(Tooltip(actions().pinButton()), "Закрепить");
  // The text of unmaximize, since the maximize event fired under "en" is still in the controller's
  // state.
  EXPECT_EQ(Tooltip(actions().maximizeButton()), "Восстановить");
  EXPECT_EQ(actions().maximizeGlyph(), CaptionGlyph::restore);
}

TEST_F(WindowHeaderTest, EachButtonDoesItsOwnThing) {
  EXPECT_EQ(Tooltip(actions().pinButton()), "Pin window");
  Click(actions().pinButton());
  // The click only starts a task. The pin fills at the end of the chain, after the manager has
  // answered and the controller has published, so waiting for it covers the whole path.
  ASSERT_TRUE(RunLoopUntil([&] { return actions().pinFilled(); }, 5s));
  EXPECT_TRUE(wm_.alwaysOnTop);
  EXPECT_EQ(Tooltip(actions().pinButton()), "Unpin window");

  Click(actions().minimizeButton());
  ASSERT_TRUE(RunLoopUntil([&] { return wm_.minimized; }, 5s));

  // A full-screen window leaves full screen and stays maximised.
  wm_.fullScreen = wm_.maximized = true;
  // Setting the fake's fields sends no event, so the controller learns of full screen from this
  // one.
  wm_.Fire(WindowEvent::enterFullScreen);
  Click(actions().maximizeButton());
  ASSERT_TRUE(RunLoopUntil([&] { return !wm_.fullScreen; }, 5s));
  EXPECT_TRUE(wm_.maximized);
  // The controller was sent no maximize event, so once full screen is left both its flags are
  // false, while the window itself is maximised.
  EXPECT_EQ(actions().maximizeGlyph(), CaptionGlyph::maximize) << "only the window's events count";

  Click(actions().closeButton());
  EXPECT_EQ(closes_, 1);

  // The bar's double click restores a maximised window and maximises a normal one.
  EXPECT_TRUE(*ui::testing::RunSync(header_->bar().toggleMaximize()));
  EXPECT_FALSE(wm_.maximized);
  EXPECT_TRUE(*ui::testing::RunSync(header_->bar().toggleMaximize()));
  EXPECT_TRUE(wm_.maximized);
}

}  // namespace
}  // namespace zelk::app
