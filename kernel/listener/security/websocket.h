// The WebSocket transport of a protocol server: with a path, every accepted connection must
// first upgrade on that path (an HTTP/1.1 request, the plain HTTP-upgrade form included);
// the handler then gets the WebSocket stream. Other requests are answered 404 and closed.
#pragma once

#include <string>

#include "kernel/listener/common/loops.h"

namespace zelk::listener::security {

// A client must have upgraded by then; the stream has no deadline afterwards.
inline constexpr auto kUpgradeTimeout = std::chrono::seconds(30);

// `handle` itself when the path is empty.
listener::common::ConnHandler WithWebSocket(std::string path, listener::common::ConnHandler handle);

}  // namespace zelk::listener::security
