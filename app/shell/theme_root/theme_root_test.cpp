// The theme root publishes the scheme that the theme setting asks for: the mode's brightness
// (the desktop's for "system"), black surfaces in the dark scheme with pure black, the colour
// and the variant of the record; the published theme changes with each of them.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <pango/pangocairo.h>

#include "app/providers/config_state.h"
#include "app/providers/shell_state.h"
#include "app/shell/theme_root/theme_root.h"
#include "app/widgets/context/context.h"
#include "app/widgets/testing/display_test_setup.h"

namespace zelk::app {
namespace {

class ThemeRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = pango_font_map_create_context(pango_cairo_font_map_get_default());
    store_.notifier(systemBrightnessProvider).setValue(Brightness::light);
    root_ = std::make_unique<ThemeRoot>(store_, context_);
  }
  void TearDown() override {
    root_.reset();
    g_object_unref(context_);
  }
  void SetTheme(const std::function<void(ThemeProps&)>& change) {
    ThemeProps t = store_.read(themeSettingProvider);
    change(t);
    store_.notifier(themeSettingProvider).setValue(t);
  }
  ui::store::Container store_;
  PangoContext* context_ = nullptr;
  std::unique_ptr<ThemeRoot> root_;
};

TEST_F(ThemeRootTest, TheModeThePureBlackSurfaceAndTheColourReachThePublishedScheme) {
  // "system" follows the desktop.
  EXPECT_FALSE(widgets::Scheme().dark);
  const colour::Color lightSurface = widgets::Scheme().surface;
  store_.notifier(systemBrightnessProvider).setValue(Brightness::dark);
  EXPECT_TRUE(widgets::Scheme().dark);
  SetTheme([](ThemeProps& t) { t.themeMode = ThemeMode::light; });
  EXPECT_FALSE(widgets::Scheme().dark) << "a chosen mode wins over the desktop";
  EXPECT_EQ(widgets::Scheme().surface, lightSurface);

  SetTheme([](ThemeProps& t) { t.themeMode = ThemeMode::dark; });
  ASSERT_TRUE(widgets::Scheme().dark);
  EXPECT_NE(widgets::Scheme().surface, colour::Color::FromArgb(0xFF000000));
  const colour::Color darkContainer = widgets::Scheme().surfaceContainer;
  SetTheme([](ThemeProps& t) { t.pureBlack = true; });
  EXPECT_EQ(widgets::Scheme().surface, colour::Color::FromArgb(0xFF000000));
  EXPECT_NE(widgets::Scheme().surfaceContainer, darkContainer) << "the container darkened";
  SetTheme([](ThemeProps& t) { t.themeMode = ThemeMode::light; });
  EXPECT_EQ(widgets::Scheme().surface, lightSurface) << "pure black is for the dark scheme only";

  // Another colour, another scheme; the same colour in another variant differs as well.
  const colour::Color blue = widgets::Scheme().primary;
  SetTheme([](ThemeProps& t) { t.primaryColor = 0xFFABD397; });
  const colour::Color green = widgets::Scheme().primary;
  EXPECT_NE(green, blue);
  SetTheme([](ThemeProps& t) { t.schemeVariant = SchemeVariant::monochrome; });
  EXPECT_NE(widgets::Scheme().primary, green);
  EXPECT_EQ(ThemeScheme(store_), widgets::Scheme());
}

}  // namespace
}  // namespace zelk::app
