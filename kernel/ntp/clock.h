// The kernel's clock: the system time corrected by the offset the NTP service learnt from its
// time server. The time source of TLS certificate checks and of protocols that stamp their
// messages. Read from any task without a lock.
#pragma once

#include <chrono>

namespace zelk::ntp {

// The system time plus the offset (the system time itself while the offset is 0).
std::chrono::system_clock::time_point Now();

// What to add to the system time to get the time server's: positive when the system clock is
// behind. Written by the NTP service only; 0 while no service runs.
void SetOffset(std::chrono::nanoseconds offset);
std::chrono::nanoseconds GetOffset();

}  // namespace zelk::ntp
