// A connection whose object lives on one strand (an HTTP/3 request stream on its QUIC
// connection's strand), usable from tasks on any executor: reads and writes hop to the strand.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "kernel/common/netio/conn.h"

namespace zelk::masque {

netio::ConnPtr OnStrand(boost::asio::any_io_executor strand, netio::ConnPtr inner);

}  // namespace zelk::masque
