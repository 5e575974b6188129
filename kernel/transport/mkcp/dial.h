// Dialling: one datagram-carrying connection (a connected UDP socket, one exchange of the
// HTTP carrier) becomes one mKCP conversation with a process-wide conversation number.
#pragma once

#include <memory>

#include "kernel/common/context/context.h"
#include "kernel/transport/mkcp/conn.h"

namespace zelk::mkcp {

// The next conversation number: a process-wide counter that starts at a random 16-bit value,
// its low 16 bits.
uint16_t NextConversation();

// The connection over conn, with its flush and receive tasks on the awaiting task's
// executor (where conn's operations must run). conn is closed when the connection
// terminates; a failed read of conn ends the receive task, and the connection then ends by
// its own time-outs. Fails only when the seed's cipher cannot be made.
netio::Task<Result<std::shared_ptr<Conn>>> Dial(Context ctx, netio::ConnPtr conn, Config cfg);

}  // namespace zelk::mkcp
