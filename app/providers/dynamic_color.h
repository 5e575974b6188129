// The desktop's dynamic colours in the store: its accent colour and the seeds of its light and
// dark colour schemes, set once at start from what the desktop offers.
#pragma once

#include <cstdint>
#include <optional>

#include "app/store/store.h"

namespace zelk::app {

using Argb = uint32_t;

struct DynamicColors {
  static constexpr Argb kDefaultAccent = 0xFF1976D2;
  Argb accentColor = kDefaultAccent;
  std::optional<Argb> darkSeed;
  std::optional<Argb> lightSeed;
  bool operator==(const DynamicColors&) const = default;
};

// The opaque blue accent and no seeds until the start sets the desktop's colours.
class DynamicColor : public ui::store::Notifier<DynamicColors> {
 public:
  DynamicColors Build(ui::store::Ref&) override { return {}; }
};

extern const ui::store::NotifierProvider<DynamicColor> dynamicColorProvider;

}  // namespace zelk::app
