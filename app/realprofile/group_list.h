// The proxies page's groups from the core's proxies: the group entries in the core's order,
// their member names replaced by the members' own entries, sorted as the page asks.
#pragma once

#include <string>
#include <vector>

#include "app/common/async/future.h"
#include "app/models/common.h"
#include "app/models/core.h"
#include "app/models/derived/derived_state.h"

namespace zelk::app {

// An entry that cannot be read as a group fails the whole list.
ui::Result<std::vector<Group>> _toGroupsTask(const ComputeGroupsState& state);
ui::Future<ui::Result<std::vector<Group>>> toGroupsTask(ComputeGroupsState state);

}  // namespace zelk::app
