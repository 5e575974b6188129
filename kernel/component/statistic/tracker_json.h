// A tracker's record as JSON text, written with no document tree in between: the request
// event pushed to the UI for each new connection.
#pragma once

#include <string>

#include "kernel/component/statistic/tracker.h"

namespace zelk::statistic {

// Appends the text of MarshalJSON: the keys of to_json in their order, bad UTF-8 replaced.
void AppendJSON(std::string& out, const TrackerInfo& info);

}  // namespace zelk::statistic
