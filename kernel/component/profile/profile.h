// Profile switches of the kernel that outlive a configuration.
#pragma once

#include "kernel/common/atomic/typed.h"

namespace zelk::profile {

// `store-selected` of the `profile` section: keep and restore the chosen member of each select
// group in the cache file. On until a configuration says otherwise.
inline atomic::Bool StoreSelected{true};

}  // namespace zelk::profile
