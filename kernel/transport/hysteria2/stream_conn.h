// A QUIC stream as a stream connection for tasks on any strand: reads and writes hop to the
// strand of the QUIC connection, where the stream lives; bytes read past a protocol head come
// out first. Close ends the write side cleanly (FIN) and stops the peer's sending. Deadlines
// are left to the kernel's emulation (the connection has no descriptor).
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <vector>

#include "kernel/common/netio/conn.h"
#include "kernel/transport/quic/connection.h"

namespace zelk::hysteria2 {

netio::ConnPtr NewStreamConn(boost::asio::any_io_executor strand, std::shared_ptr<quic::Stream> stream,
                             netio::Addr local, netio::Addr remote, std::vector<uint8_t> read_ahead = {});

}  // namespace zelk::hysteria2
