// One NTP (version 4) client exchange with a time server: a UDP connection through a
// kernel dialer, one request, one reply, the clock offset and the server's time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "kernel/api/adapters.h"
#include "kernel/common/context/context.h"

namespace zelk::ntp::service {

struct QueryResult {
  // What to add to the local clock to get the server's time.
  std::chrono::nanoseconds offset{0};
  // The reply's transmit time stamp.
  std::chrono::system_clock::time_point time;
};

// Dials "udp" to `address` ("host:port") under ctx; sending and receiving share one deadline
// 5 seconds after the connection opened.
netio::Task<Result<QueryResult>> Query(Context ctx, std::shared_ptr<api::Dialer> dialer, std::string address);

// NTP time stamps (seconds since 1900 in the high 32 bits, the fraction in the low 32): a time
// stamp whose top bit is clear belongs to the era that begins in 2036.
uint64_t ToNtpTime(std::chrono::system_clock::time_point t);
std::chrono::system_clock::time_point FromNtpTime(uint64_t stamp);

}  // namespace zelk::ntp::service
