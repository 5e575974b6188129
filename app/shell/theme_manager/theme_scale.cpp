/*
 * Stateless rules that clamp the chosen text scale and replace an outsized top inset.
 */
#include "app/shell/theme_manager/theme_scale.h"

#include <algorithm>

namespace zelk::app {

double ThemeTextScale(const TextScale& setting, double platformFactor) {
  return std::clamp(setting.enable ? setting.scale : platformFactor, kMinTextScale, kMaxTextScale);
}

double ThemeTopInset(double topInset, double viewHeight) {
  // At a view height of 0, any positive inset becomes the fallback.
  return topInset > viewHeight * kMaxTopInsetShare ? kFallbackTopInset : topInset;
}

}  // namespace zelk::app
