/*
 * Instantiates the strand-hopping connection template for plain QUIC streams.
 */
#include "kernel/transport/hysteria2/stream_conn.h"

namespace zelk::hysteria2 {

netio::ConnPtr NewStreamConn(boost::asio::any_io_executor strand, std::shared_ptr<quic::Stream> stream,
                             netio::Addr local, netio::Addr remote, std::vector<uint8_t> read_ahead) {
  // The 0 is the code Close later hands to CancelRead on the stream.
  return std::make_shared<StrandStreamConn<quic::Stream>>(std::move(strand), std::move(stream), std::move(local),
                                                          std::move(remote), 0, std::move(read_ahead));
}

}  // namespace zelk::hysteria2
