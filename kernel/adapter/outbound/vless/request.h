// The VLESS request of the outbound: the destination as the request carries it, and the
// header step run over a stream once its security and framing layers are in place.
#pragma once

#include "kernel/api/metadata.h"
#include "kernel/common/netio/conn.h"
#include "kernel/transport/vless/client.h"
#include "kernel/transport/vless/encryption/client.h"

namespace zelk::outbound::vless {

// The request's destination: a host name when the metadata has one (or no valid IP), else
// the IPv4 or IPv6 address; UDP for UDP metadata, multiplexed when UDP and `mux`.
zelk::vless::DstAddr parseVlessAddr(const api::Metadata& metadata, bool mux);

// What one request needs of the adapter.
struct RequestPlan {
  const zelk::vless::Client* client = nullptr;
  zelk::vless::encryption::ClientInstancePtr encryption;  // null: no encryption layer
  bool xudp = false;
  bool packetAddr = false;
};

// The encryption handshake when configured, then the VLESS connection over the result. UDP
// requests name the resolved IP only, or the packet-address marker in that mode.
netio::Task<Result<netio::ConnPtr>> StreamRequest(netio::ConnPtr conn, api::MetadataPtr metadata, RequestPlan plan);

}  // namespace zelk::outbound::vless
