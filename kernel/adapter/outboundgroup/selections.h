// Choices made in selectable groups, carried from one set of group objects to the next: a
// reload builds new groups, which must hold the saved choices before any connection can see
// them.
#pragma once

#include <map>
#include <string>

#include "kernel/api/adapters.h"

namespace zelk::adapter::outboundgroup {

// Group name to the name of the member chosen in it.
using Selections = std::map<std::string, std::string>;

// Forces each choice on the selectable group of that name in `proxies`; names without a
// selectable group are skipped.
void ForceSelections(const std::map<std::string, api::ProxyPtr>& proxies, const Selections& selected);

}  // namespace zelk::adapter::outboundgroup
