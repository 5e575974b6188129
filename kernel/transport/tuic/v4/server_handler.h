// The version 4 side of a TUIC server connection: Authenticate judged once against the list of
// tokens, every command held until then; each relay answered with Response after it was handed
// over, UDP packets handed over whole.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "kernel/transport/tuic/types/server_handler.h"

namespace zelk::tuic::v4 {

struct ServerOption {
  types::HandleTcpFunc HandleTcpFn;
  types::HandleUdpFunc HandleUdpFn;
  std::vector<std::array<std::byte, 32>> Tokens;  // GenTKN of each token text
  size_t MaxUdpRelayPacketSize = 1500;
};

std::shared_ptr<types::ServerHandler> NewServerHandler(std::shared_ptr<const ServerOption> option, types::QuicLive live,
                                                       std::string uuid);

}  // namespace zelk::tuic::v4
