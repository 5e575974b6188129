// The presentation text of a record's data (what follows owner, TTL, class and type in
// zone-file form), for the DNS query route.
#pragma once

#include <string>

#include "kernel/dns/message/message.h"

namespace zelk::route {

std::string RRDataText(const dns::message::RR& rr);

}  // namespace zelk::route
