// Durations in log lines as people read them: "2s", "1.5ms", "1m30.25s", "1h0m0s".
#pragma once

#include <chrono>
#include <string>

namespace zelk::ntp::service {

std::string DurationText(std::chrono::nanoseconds d);

}  // namespace zelk::ntp::service
