// The "file" masquerade of the Hysteria 2 inbound: a static site whose root is a directory,
// answering GET and HEAD like a plain file server (index.html for a directory, 404 for what
// is not there or lies outside the root, 405 for other methods). Files are read on the
// blocking pool.
#pragma once

#include <string>

#include "kernel/transport/hysteria2/server.h"

namespace zelk::listener::sing_hysteria2 {

// Files larger than this are answered 404 rather than read whole into one response.
inline constexpr uintmax_t kMaxSiteFile = 8 << 20;

netio::Task<hysteria2::MasqueradeResponse> ServeSiteFile(std::string root, quic::http3::ServerRequest request);

}  // namespace zelk::listener::sing_hysteria2
