// The record that carries one accepted TCP connection through the tunnel: a random id, the
// connection's metadata and the inbound stream behind a peekable buffer (so that sniffers and
// the early peek can look at the first bytes without consuming them).
#pragma once

#include <memory>

#include "kernel/api/metadata.h"
#include "kernel/api/tunnel.h"
#include "kernel/common/net/buffered.h"
#include "kernel/common/utils/uuid.h"

namespace zelk::context {

class ConnContext final : public api::ConnContext {
 public:
  ConnContext(net::BufferedConnPtr conn, api::MetadataPtr metadata)
      : id_(utils::NewUUIDV4()), metadata_(std::move(metadata)), conn_(std::move(conn)) {}

  utils::UUID ID() const override { return id_; }
  api::MetadataPtr Metadata() const override { return metadata_; }
  net::BufferedConnPtr Conn() const override { return conn_; }

 private:
  utils::UUID id_;
  api::MetadataPtr metadata_;
  net::BufferedConnPtr conn_;
};

using ConnContextPtr = std::shared_ptr<ConnContext>;

// Draws a new id and puts the connection behind a BufferedConn (one that already is a
// BufferedConn is used as it is, so no second buffer is stacked).
ConnContextPtr NewConnContext(netio::ConnPtr conn, api::MetadataPtr metadata);

}  // namespace zelk::context
