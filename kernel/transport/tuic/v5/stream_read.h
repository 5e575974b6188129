// Reading commands from a stream (the head of a bidirectional stream, a unidirectional
// stream): the bytes a command needs are waited for in the reader's buffer, then decoded as
// from bytes at hand. The stream's own error (a deadline, a reset) is returned as it stands;
// a stream that ends early gives "EOF" or "unexpected EOF" as the decoder says.
#pragma once

#include "kernel/common/net/buffered.h"
#include "kernel/transport/tuic/v5/command.h"

namespace zelk::tuic::v5 {

netio::Task<Result<CommandHead>> ReadCommandHead(net::BufferedReader& r);
netio::Task<Result<Authenticate>> ReadAuthenticateWithHead(CommandHead head, net::BufferedReader& r);
netio::Task<Result<Connect>> ReadConnectWithHead(CommandHead head, net::BufferedReader& r);
netio::Task<Result<Packet>> ReadPacketWithHead(CommandHead head, net::BufferedReader& r);
netio::Task<Result<Dissociate>> ReadDissociateWithHead(CommandHead head, net::BufferedReader& r);
netio::Task<Result<Connect>> ReadConnect(net::BufferedReader& r);
netio::Task<Result<Packet>> ReadPacket(net::BufferedReader& r);

}  // namespace zelk::tuic::v5
