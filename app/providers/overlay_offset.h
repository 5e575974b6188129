// Where overlays over the pages begin: below the window's caption bar.
#pragma once

#include "app/store/store.h"

namespace zelk::app {

// Logical pixels from the top of the view.
extern const ui::store::DerivedProvider<double> overlayTopOffsetProvider;

}  // namespace zelk::app
