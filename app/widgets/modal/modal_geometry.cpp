/*
 * Works out dialog limits and sheet edges as plain arithmetic, keeping no state.
 */
#include "app/widgets/modal/modal_geometry.h"

#include <algorithm>

namespace zelk::app::widgets {

DialogBox DialogContentBox(double w, double h) {
  // 250 wide leaves 210; from 340 upward the width stays 300.
  return {std::min(std::max(w - 40, 0.0), 300.0), std::min(h - 40, 500.0)};
}

double SideSheetX(double parentWidth, double panelWidth, double value) { return parentWidth - panelWidth * value; }

double BottomSheetY(double parentHeight, double panelHeight, double value) {
  return parentHeight - panelHeight * value;
}

}  // namespace zelk::app::widgets
