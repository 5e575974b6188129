// Where modal panels stand: pure, so that tests check them without a display.
#pragma once

namespace zelk::app::widgets {

struct DialogBox {
  double width = 0;      // exactly this wide
  double maxHeight = 0;  // at most this high
  bool operator==(const DialogBox&) const = default;
};
// The content box of a dialog in a window of this size.
DialogBox DialogContentBox(double windowWidth, double windowHeight);

// The left edge of a side sheet `panelWidth` wide at eased value v (0 closed, 1 open).
double SideSheetX(double parentWidth, double panelWidth, double value);
// The top edge of a bottom sheet `panelHeight` high at eased value v.
double BottomSheetY(double parentHeight, double panelHeight, double value);

}  // namespace zelk::app::widgets
