/*
 * Derives one colour scheme from the theme setting, the system brightness and the generated
 * schemes in the store, and publishes it to the widgets when it differs from the last one shown.
 * Every subscription leads to the same full recomputation in Publish, so the order in which inputs
 * change doesn't matter.
 */
#include "app/shell/theme_root/theme_root.h"

#include <pango/pango.h>

#include "app/providers/color_scheme_state.h"
#include "app/providers/config_state.h"
#include "app/providers/shell_state.h"
#include "app/widgets/context/context.h"
#include "app/widgets/schemes/kit_scheme.h"

namespace zelk::app {
namespace {

Brightness ShownBrightness(ui::store::Container& c) {
  switch (c.read(themeSettingProvider).themeMode) {
    case ThemeMode::light:
      return Brightness::light;
    case ThemeMode::dark:
      return Brightness::dark;
    default:
      return c.read(systemBrightnessProvider);
  }
}

}  // namespace

colour::ColorScheme ThemeScheme(ui::store::Container& c) {
  const Brightness brightness = ShownBrightness(c);
  colour::ColorScheme scheme = widgets::KitScheme(c.read(genColorSchemeProvider({brightness, std::nullopt, false})));
  // The test is on the resulting brightness, not the mode, so a system theme on a dark desktop
  // turns black as well.
  return colour::ToPureBlack(scheme, brightness == Brightness::dark && c.read(themeSettingProvider).pureBlack);
}

ThemeRoot::ThemeRoot(ui::store::Container& container, PangoContext* context)
    : container_(container), context_(context) {
  g_object_ref(context_);
  auto again = [this](auto*, const auto&) { Publish(); };
  subscriptions_.push_back(container_.listen(themeSettingProvider, again));
  subscriptions_.push_back(container_.listen(systemBrightnessProvider, again));
  // The schemes follow the effective primary colour and the desktop's dynamic colours too.
  subscriptions_.push_back(container_.listen(genColorSchemeProvider({Brightness::light, std::nullopt, false}), again));
  // Both brightnesses are watched because the mode can switch between them; a change to the hidden
  // one ends at the comparison in Publish.
  subscriptions_.push_back(container_.listen(genColorSchemeProvider({Brightness::dark, std::nullopt, false}), again));
  Publish();
}

ThemeRoot::~ThemeRoot() {
  // Cleared by hand so that no callback can publish with the context released on the next line.
  subscriptions_.clear();
  g_object_unref(context_);
}

void ThemeRoot::Publish() {
  colour::ColorScheme scheme = ThemeScheme(container_);
  if (shown_ == scheme) return;
  shown_ = scheme;
  widgets::PublishTheme(std::move(scheme), 1.0, context_);
}

}  // namespace zelk::app
