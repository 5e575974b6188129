// The kernel's clock: the system time corrected by the offset that the time-sync service
// learned. Certificate checks and protocols that stamp their messages read it.
#pragma once

#include <chrono>

namespace zelk::ntp {

// The system time plus the offset (the system time while the offset is 0).
std::chrono::system_clock::time_point Now();
// The amount to add to the system time: positive when the system clock is behind.
void SetOffset(std::chrono::nanoseconds offset);
std::chrono::nanoseconds GetOffset();

}  // namespace zelk::ntp
