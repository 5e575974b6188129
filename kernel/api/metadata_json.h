// The connection record's metadata as JSON text, written with no document tree in between
// (the request events pushed to the UI are encoded this way, one per connection).
#pragma once

#include <string>

#include "kernel/api/metadata.h"

namespace zelk::api {

// Appends the text of MarshalJSON: the same 25 keys as to_json, bad UTF-8 replaced.
void AppendJSON(std::string& out, const Metadata& m);

}  // namespace zelk::api
