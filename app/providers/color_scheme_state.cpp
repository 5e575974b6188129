/*
 * Picks the seed colour for a requested scheme by falling through three sources, then builds the
 * scheme in the theme's variant.
 */
#include "app/providers/color_scheme_state.h"

#include "app/providers/config_state.h"
#include "app/providers/dynamic_color.h"
#include "app/providers/remote_state.h"

namespace zelk::app {

const ui::store::DerivedFamily<ColorScheme, ColorSchemeRequest> genColorSchemeProvider{
    "genColorSchemeProvider", ui::store::Lifetime::kAutoDispose,
    [](ui::store::Ref& ref, const ColorSchemeRequest& request) {
      const SchemeVariant variant =
          ref.watch(themeSettingProvider, [](const ThemeProps& t) { return t.schemeVariant; });
      std::optional<int64_t> seed = request.color;
      // Watched only when the request brings no colour, so a scheme with its own colour does not
      // depend on this setting.
      if (!seed && !request.ignoreConfig) seed = ref.watch(effectivePrimaryColorProvider);
      if (!seed) {
        const Brightness brightness = request.brightness;
        seed = ref.watch(dynamicColorProvider, [brightness](const DynamicColors& d) {
          const std::optional<Argb> desktop = brightness == Brightness::light ? d.lightSeed : d.darkSeed;
          // A desktop without a seed for this brightness still has an accent colour.
          return static_cast<int64_t>(desktop.value_or(d.accentColor));
        });
      }
      return colorSchemeFromSeed(static_cast<Argb>(*seed), request.brightness, variant);
    }};

}  // namespace zelk::app
