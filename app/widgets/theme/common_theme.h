// The theme of the UI at one time: the colour scheme, the text theme and the text scale the
// theme root applies, with the colours derived from the scheme kept once computed. The theme
// root makes a new one on each change and the global state publishes it.
#pragma once

#include <map>
#include <string>

#include "app/widgets/colour/scheme.h"
#include "app/widgets/theme/text_style.h"

namespace zelk::app::widgets {

using colour::ColorScheme;

class CommonTheme {
 public:
  CommonTheme(ColorScheme scheme, double textScaleFactor, TextTheme text = {})
      : scheme_(std::move(scheme)), text_(std::move(text)), text_scale_(textScaleFactor) {}

  const ColorScheme& scheme() const { return scheme_; }
  const TextTheme& textTheme() const { return text_; }
  double textScaleFactor() const { return text_scale_; }

  // The secondary container blended by 0.2 and the primary container by 0.3 toward white
  // (dark scheme) or black (light scheme), each computed on its first read.
  Color darken2SecondaryContainer();
  Color darken3PrimaryContainer();

  // A length scaled with the text: ap grows and shrinks with it, mAp only shrinks.
  double ap(double value) const { return value * ((text_scale_ - 1) * 0.5 + 1); }
  double mAp(double value) const { return value * std::min(1.0, (text_scale_ - 1) * 0.5 + 1); }

  size_t cachedColourCount() const { return colours_.size(); }

 private:
  template <class F>
  Color Cached(const std::string& name, F compute);

  ColorScheme scheme_;
  TextTheme text_;
  double text_scale_;
  std::map<std::string, Color> colours_;
};

}  // namespace zelk::app::widgets
