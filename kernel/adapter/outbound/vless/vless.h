// The VLESS outbound: relays TCP connections and UDP traffic through a VLESS server over the
// shared stream layers, with the Vision flow and the VLESS encryption layer of its own. UDP
// goes as XUDP (the default), in the packet-address encoding, or as plain length-prefixed
// datagrams to one destination. Immutable once built; many tasks dial through it at once.
#pragma once

#include <memory>
#include <optional>

#include "kernel/adapter/outbound/v2stream/adapter.h"
#include "kernel/adapter/outbound/vless/option.h"
#include "kernel/transport/vless/client.h"
#include "kernel/transport/vless/encryption/client.h"
#include "kernel/transport/xhttp/client.h"

namespace zelk::outbound::vless {

// How UDP travels.
enum class UDPMode { kXUDP, kPacketAddr, kPlain };

class Vless final : public v2stream::StreamAdapter {
 public:
  Vless(BaseOption base, VlessOption option, zelk::vless::Client client,
        zelk::vless::encryption::ClientInstancePtr encryption);

  const VlessOption& Option() const { return option_; }
  const zelk::vless::Client& VlessClient() const { return client_; }
  UDPMode Mode() const;
  bool HasEncryption() const { return encryption_ != nullptr; }
  // Null unless the network is "xhttp".
  xhttp::Client* XHTTPClient() const { return xhttp_client_.get(); }
  // The layers' clients, then the XHTTP client; their errors joined.
  Result<void> Close() override;

 private:
  friend Result<std::shared_ptr<Vless>> NewVless(VlessOption option);

  // The encryption handshake when configured, then the VLESS connection (with Vision when
  // the flow asks for it) to the destination.
  netio::Task<Result<netio::ConnPtr>> streamConnContext(Context ctx, netio::ConnPtr conn,
                                                        api::MetadataPtr metadata) override;
  Result<netio::PacketConnPtr> NewPacket(netio::ConnPtr conn, api::MetadataPtr metadata) override;
  // "xhttp": a connection of the XHTTP client; else the shared first layer.
  netio::Task<Result<netio::ConnPtr>> dialContext(Context ctx) override;

  VlessOption option_;
  zelk::vless::Client client_;
  zelk::vless::encryption::ClientInstancePtr encryption_;
  std::shared_ptr<xhttp::Client> xhttp_client_;
};

// Builds the adapter or fails as a whole: "unsupported xtls flow type: %s", the encryption
// value's errors, the stream layers' errors, then those of the XHTTP client (network "xhttp").
Result<std::shared_ptr<Vless>> NewVless(VlessOption option);

}  // namespace zelk::outbound::vless
