// The desktop's dynamic colours: its accent colour and, from its core palette, the seeds of the
// light and dark schemes. A desktop that offers neither leaves the opaque blue accent and no
// seeds; failures are logged and never stop the start.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "app/common/async/async.h"
#include "app/common/error/error.h"
#include "app/providers/dynamic_color.h"

namespace zelk::app {

// The dynamic-colour plugin's side.
class DynamicColorSource {
 public:
  virtual ~DynamicColorSource() = default;
  // The desktop's core palette as a flat list of colours.
  virtual ui::Task<ui::Result<std::vector<Argb>>> corePalette() = 0;
  virtual ui::Task<ui::Result<std::optional<Argb>>> accentColor() = 0;
};

// The entries of a tonal palette: tones 0, 10, 20, ..., 90, 95, 99, 100.
inline constexpr int kTonalPaletteTones[] = {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 95, 99, 100};
inline constexpr size_t kTonalPaletteSize = std::size(kTonalPaletteTones);

// Without a source (no plugin on this desktop) both reads fail: the defaults, two warnings.
ui::Task<DynamicColors> ReadDynamicColors(DynamicColorSource* source);

}  // namespace zelk::app
