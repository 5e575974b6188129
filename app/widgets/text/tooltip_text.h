// A text that carries a tooltip with its whole string only while it does not fit the width
// its parent gives it (asked of the current `Measure` at each layout).
#pragma once

#include <gtkmm/label.h>

#include <functional>

#include "app/widgets/text/measure.h"

namespace zelk::app::widgets {

class TooltipText : public Gtk::Label {
 public:
  using MeasureSource = std::function<Measure*()>;
  // The text is shown on at most `maxLines` lines and ellipsized.
  TooltipText(MeasuredText text, MeasureSource measure);

  bool showsTooltip() const { return get_has_tooltip(); }

 protected:
  void size_allocate_vfunc(int width, int height, int baseline) override;

 private:
  MeasuredText text_;
  MeasureSource measure_;
};

}  // namespace zelk::app::widgets
