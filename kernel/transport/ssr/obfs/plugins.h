// The creators behind the obfs registry.
#pragma once

#include "kernel/transport/ssr/obfs/obfs.h"

namespace zelk::ssr::obfs {

ObfsPtr NewPlain();
ObfsPtr NewHTTPObfs(const Base& base, bool post);
ObfsPtr NewRandomHead(const Base& base);
ObfsPtr NewTLS12Ticket(const Base& base);

}  // namespace zelk::ssr::obfs
