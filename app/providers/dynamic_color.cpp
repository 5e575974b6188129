/*
 * Defines the store's holder of the desktop colours, kept alive so that values set once at start
 * outlast their listeners.
 */
#include "app/providers/dynamic_color.h"

namespace zelk::app {

const ui::store::NotifierProvider<DynamicColor> dynamicColorProvider{"dynamicColorProvider",
                                                                     ui::store::Lifetime::kKeepAlive};

}  // namespace zelk::app
