// The settings of one mekya endpoint: the mKCP conversation it carries and the shape of the
// HTTP exchange. Nothing is defaulted here; a field not given is 0 and is used as 0.
#pragma once

#include <string>

#include "kernel/transport/mkcp/config.h"

namespace zelk::mekya {

struct Config {
  mkcp::Config KCP;
  // Client side.
  std::string URL;
  int H2PoolSize = 0;              // HTTP/2 transports; below 2 means one
  int MaxWriteDelay = 0;           // ms a request waits for more datagrams after its first
  int MaxRequestSize = 0;          // largest request body; 0 or less: no limit
  int PollingIntervalInitial = 0;  // ms a request waits when no datagram comes
  // Server side.
  int MaxWriteSize = 0;                    // bytes after which a response ends; 0 or less: no limit
  int MaxWriteDurationMs = 0;              // ms after which a response ends
  int MaxSimultaneousWriteConnection = 0;  // streaming responses per session; below 1: no limit
  int PacketWritingBuffer = 0;             // datagrams a session queues for the client
};

}  // namespace zelk::mekya
