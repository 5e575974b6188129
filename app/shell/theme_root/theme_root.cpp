#include "app/shell/theme_root/theme_root.h"

#include <pango/pango.h>

#include "app/providers/color_scheme_state.h"
#include "app/providers/config_state.h"
#include "app/providers/shell_state.h"
#include "app/widgets/context/context.h"

namespace zelk::app {
namespace {

colour::ColorScheme Converted(const ColorScheme& s) {
  auto c = [](Argb argb) { return colour::Color::FromArgb(argb); };
  colour::ColorScheme out;
  out.dark = s.brightness == Brightness::dark;
  out.primary = c(s.primary), out.onPrimary = c(s.onPrimary), out.primaryContainer = c(s.primaryContainer);
  out.onPrimaryContainer = c(s.onPrimaryContainer);
  out.secondary = c(s.secondary), out.onSecondary = c(s.onSecondary), out.secondaryContainer = c(s.secondaryContainer);
  out.onSecondaryContainer = c(s.onSecondaryContainer);
  out.tertiary = c(s.tertiary), out.onTertiary = c(s.onTertiary), out.tertiaryContainer = c(s.tertiaryContainer);
  out.onTertiaryContainer = c(s.onTertiaryContainer);
  out.error = c(s.error), out.onError = c(s.onError), out.errorContainer = c(s.errorContainer), out.onErrorContainer = c(s.onErrorContainer);
  out.surface = c(s.surface), out.onSurface = c(s.onSurface), out.surfaceVariant = c(s.surfaceVariant);
  out.onSurfaceVariant = c(s.onSurfaceVariant);
  out.outline = c(s.outline), out.outlineVariant = c(s.outlineVariant);
  out.inverseSurface = c(s.inverseSurface), out.inverseOnSurface = c(s.onInverseSurface), out.inversePrimary = c(s.inversePrimary);
  out.surfaceDim = c(s.surfaceDim), out.surfaceBright = c(s.surfaceBright);
  out.surfaceContainerLowest = c(s.surfaceContainerLowest), out.surfaceContainerLow = c(s.surfaceContainerLow);
  out.surfaceContainer = c(s.surfaceContainer), out.surfaceContainerHigh = c(s.surfaceContainerHigh);
  out.surfaceContainerHighest = c(s.surfaceContainerHighest);
  out.surfaceTint = c(s.surfaceTint), out.shadow = c(s.shadow), out.scrim = c(s.scrim);
  return out;
}

Brightness ShownBrightness(ui::store::Container& c) {
  switch (c.read(themeSettingProvider).themeMode) {
    case ThemeMode::light: return Brightness::light;
    case ThemeMode::dark: return Brightness::dark;
    default: return c.read(systemBrightnessProvider);
  }
}

}  // namespace

colour::ColorScheme ThemeScheme(ui::store::Container& c) {
  const Brightness brightness = ShownBrightness(c);
  colour::ColorScheme scheme = Converted(c.read(genColorSchemeProvider({brightness, std::nullopt, false})));
  return colour::ToPureBlack(scheme, brightness == Brightness::dark && c.read(themeSettingProvider).pureBlack);
}

ThemeRoot::ThemeRoot(ui::store::Container& container, PangoContext* context) : container_(container), context_(context) {
  g_object_ref(context_);
  auto again = [this](auto*, const auto&) { Publish(); };
  subscriptions_.push_back(container_.listen(themeSettingProvider, again));
  subscriptions_.push_back(container_.listen(systemBrightnessProvider, again));
  // The schemes follow the effective primary colour and the desktop's dynamic colours too.
  subscriptions_.push_back(container_.listen(genColorSchemeProvider({Brightness::light, std::nullopt, false}), again));
  subscriptions_.push_back(container_.listen(genColorSchemeProvider({Brightness::dark, std::nullopt, false}), again));
  Publish();
}

ThemeRoot::~ThemeRoot() {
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
