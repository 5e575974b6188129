// Closes a connection with a reset instead of a FIN, for a relay whose other side failed: a
// clean end would tell the peer that everything arrived (a cut download would look complete).
#pragma once

#include "kernel/common/netio/conn.h"

namespace zelk::netio {

// Sets SO_LINGER 0 on the innermost socket of c, when it has one, and closes c.
void CloseWithReset(const ConnPtr& c);

}  // namespace zelk::netio
