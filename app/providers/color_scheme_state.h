// The colour schemes the store makes: from a colour the caller gives, else the effective
// primary colour, else the desktop's seed for the brightness, in the theme's scheme variant.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "app/models/derived/record_text.h"
#include "app/providers/color_scheme.h"
#include "app/store/store.h"

namespace zelk::app {

struct ColorSchemeRequest {
  static constexpr std::string_view kRecordName = "ColorSchemeRequest";
  Brightness brightness = Brightness::light;
  std::optional<int64_t> color;  // ARGB
  bool ignoreConfig = false;     // pass over the effective primary colour
  bool operator==(const ColorSchemeRequest&) const = default;
  auto fields() const {
    return FieldList(Named("brightness", brightness), Named("color", color), Named("ignoreConfig", ignoreConfig));
  }
};

extern const ui::store::DerivedFamily<ColorScheme, ColorSchemeRequest> genColorSchemeProvider;

}  // namespace zelk::app
