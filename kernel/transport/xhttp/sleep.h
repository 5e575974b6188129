// A timed pause of the calling task (the post interval, the session reaper, keep-alive
// padding); ends early without error when the task is cancelled.
#pragma once

#include <chrono>

#include "kernel/common/netio/conn.h"

namespace zelk::xhttp {

netio::Task<void> SleepFor(std::chrono::milliseconds d);

}  // namespace zelk::xhttp
