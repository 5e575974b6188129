// The width the page content gets beside the sidebar.
#pragma once

#include "app/store/store.h"

namespace zelk::app {

// The view's width less the sidebar's, in logical pixels.
extern const ui::store::DerivedProvider<double> contentWidthProvider;

}  // namespace zelk::app
