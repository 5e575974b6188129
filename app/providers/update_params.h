// The kernel settings a running core takes live (updateConfig): derived from the kernel patch
// settings and the network settings, so that only a change of what the core gets counts.
#pragma once

#include "app/models/core.h"
#include "app/store/store.h"

namespace zelk::app {

// TUN as the kernel gets it (auto-route on, no route addresses), the proxy credentials when
// authentication is on with a user name, everything else copied from the patch settings.
extern const ui::store::DerivedProvider<UpdateParams> updateParamsProvider;

}  // namespace zelk::app
