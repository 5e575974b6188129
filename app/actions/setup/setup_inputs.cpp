/*
 * Delegates to resolveTestUrl with nullopt first, leaving only the user's URL to consider.
 */
#include "app/actions/setup/setup_inputs.h"

#include "app/providers/remote_state.h"

namespace zelk::app {

std::string UserOrDefaultTestUrl(const std::string& userUrl) { return resolveTestUrl(std::nullopt, userUrl); }

}  // namespace zelk::app
