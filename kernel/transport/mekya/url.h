// The request URL of a mekya client: checked once when the client is made.
#pragma once

#include <string>
#include <string_view>

#include "kernel/common/errors/error.h"
#include "kernel/transport/xhttp/message.h"

namespace zelk::mekya {

// "mekya: empty url"; a text that is no URL fails with the parse error; a missing scheme
// becomes "https"; another scheme fails with "mekya: unsupported url scheme %q"; no host
// fails with "mekya: empty url host". A bare host ("example.com/x") reads as a path, as in
// any URL without "//".
Result<std::string> normalizeURL(std::string_view text);

// The parts of a normalised URL, for the requests.
Result<xhttp::URL> SplitURL(std::string_view text);

}  // namespace zelk::mekya
