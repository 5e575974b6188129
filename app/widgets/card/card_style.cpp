/*
 * Maps a card's type and flags to scheme colours without touching a widget, so the choice can be
 * checked without a display.
 */
#include "app/widgets/card/card_style.h"

namespace zelk::app::widgets {

CardLook CardLookOf(const ColorScheme& s, const CardState& st) {
  const bool filled = st.type == CommonCardType::filled;
  CardLook look;
  if (st.selected)
    look.background = filled ? s.secondaryContainer.opacity80() : s.secondaryContainer;
  else
    look.background = filled ? s.surfaceContainerHigh : s.surfaceContainerLow;
  // Error outranks selection for the text, icon and outline, but the background ignores the error
  // flag.
  look.foreground = st.error ? s.error : st.selected ? s.onSecondaryContainer : s.onSurfaceVariant;
  look.icon = st.error ? s.error : s.primary;
  std::optional<Color> side;
  // A filled card has an outline only in error, whereas each plain state sets one.
  if (filled) {
    if (st.error) side = s.error;
  } else if (st.error) {
    side = st.selected ? (st.active ? s.error.opacity80() : s.error.opacity60())
                       : (st.active ? s.error.opacity38() : s.error.opacity30());
  } else {
    side = st.selected ? (st.active ? s.primary.opacity80() : s.primary)
                       : (st.active ? s.primary.opacity60() : s.surfaceContainerHighest);
  }
  if (side) look.border = BorderSide{*side, 1};
  return look;
}

}  // namespace zelk::app::widgets
