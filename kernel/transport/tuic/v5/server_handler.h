// The version 5 side of a TUIC server connection: Authenticate judged once (the user's UUID
// and the token of this connection's exporter under the user's password), every command held
// until then; TCP relays and UDP packets handed to the owner's functions with the user's name.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include "kernel/transport/tuic/types/server_handler.h"
#include "kernel/transport/tuic/v5/command.h"

namespace zelk::tuic::v5 {

struct ServerOption {
  types::HandleTcpFunc HandleTcpFn;
  types::HandleUdpFunc HandleUdpFn;
  std::map<std::array<std::byte, 16>, std::string> Users;  // UUID to password
  size_t MaxUdpRelayPacketSize = MaxRelayPayloadV5;
};

// `uuid` names the connection in the source address of its UDP packets.
std::shared_ptr<types::ServerHandler> NewServerHandler(std::shared_ptr<const ServerOption> option, types::QuicLive live,
                                                       std::string uuid);

}  // namespace zelk::tuic::v5
