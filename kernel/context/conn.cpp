/*
 * Builds a shared ConnContext, moving in both the stream and the metadata.
 */
#include "kernel/context/conn.h"

namespace zelk::context {

ConnContextPtr NewConnContext(netio::ConnPtr conn, api::MetadataPtr metadata) {
  return std::make_shared<ConnContext>(net::NewBufferedConn(std::move(conn)), std::move(metadata));
}

}  // namespace zelk::context
