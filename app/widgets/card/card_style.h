// The colours and border of a card in each of its states.
#pragma once

#include <optional>

#include "app/widgets/colour/scheme.h"
#include "app/widgets/theme/input_border.h"

namespace zelk::app::widgets {
using colour::ColorScheme;
}

namespace zelk::app::widgets {

enum class CommonCardType { filled, plain };

struct CardState {
  CommonCardType type = CommonCardType::filled;
  bool selected = false;
  bool error = false;
  bool active = false;  // hovered, focused or pressed
};

struct CardLook {
  Color background;
  Color foreground;
  Color icon;
  std::optional<BorderSide> border;  // none: no outline
};

CardLook CardLookOf(const ColorScheme& scheme, const CardState& state);

}  // namespace zelk::app::widgets
