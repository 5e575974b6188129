/*
 * Shows an ellipsized label and, each time it is given a width, asks the current Measure whether
 * the text overflows, to switch the tooltip on or off.
 */
#include "app/widgets/text/tooltip_text.h"

namespace zelk::app::widgets {

TooltipText::TooltipText(MeasuredText text, MeasureSource measure)
    : text_(std::move(text)), measure_(std::move(measure)) {
  set_text(text_.text);
  set_xalign(0);
  set_ellipsize(Pango::EllipsizeMode::END);
  int lines = text_.maxLines.value_or(1);
  set_lines(lines);
  set_wrap(lines > 1);
  set_single_line_mode(lines == 1);
}

void TooltipText::size_allocate_vfunc(int width, int height, int baseline) {
  Gtk::Label::size_allocate_vfunc(width, height, baseline);
  Measure* measure = measure_ ? measure_() : nullptr;
  bool overflow = measure && measure->computeTextIsOverflow(text_, width);
  // Touches the tooltip only when the answer changes; without a Measure the answer is no.
  if (overflow != get_has_tooltip()) {
    if (overflow)
      set_tooltip_text(text_.text);
    else
      set_has_tooltip(false);
  }
}

}  // namespace zelk::app::widgets
