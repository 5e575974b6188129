// The adapter frame of VMess, VLESS and Trojan: dialling, the stream layers, error wrapping,
// closing the raw connection when a later layer fails and the context binding of the header
// step are the same for all three; a protocol adds its request header (streamConnContext)
// and its packet connection. A protocol's constructor function makes its adapter with
// NewBaseOption(option, type, xudp), then calls InitLayers(option, profile) with the profile
// of its record (TLSStreamProfile for VMess and VLESS) and returns no adapter on its error.
#pragma once

#include <memory>

#include "kernel/adapter/outbound/base.h"
#include "kernel/adapter/outbound/v2stream/layers.h"

namespace zelk::outbound::v2stream {

class StreamAdapter : public Base {
 public:
  // dialContext, StreamConnContext, NewConn; failures read "<address> connect error: ...".
  netio::Task<Result<api::ConnPtr>> DialContext(Context ctx, api::MetadataPtr metadata) override;
  // ResolveUDP (its error unwrapped), the stream as for DialContext with UDP metadata, then
  // the protocol's packet connection.
  netio::Task<Result<api::PacketConnPtr>> ListenPacketContext(Context ctx, api::MetadataPtr metadata) override;
  // The base's, with the dialer proxy.
  api::ProxyInfo ProxyInfo() const override;
  bool SupportUOT() const override { return true; }
  // The clients the layers built.
  Result<void> Close() override;

  const Layers& layers() const { return *layers_; }

 protected:
  StreamAdapter(BaseOption base, std::string dialerProxy);

  // Steps after the base: the dialer from the option's basic keys, then the layers. Called
  // once by the protocol's constructor function, before the adapter is handed out.
  Result<void> InitLayers(const StreamOption& option, Profile profile);

  // The first layer (overridable for a protocol's own networks).
  virtual netio::Task<Result<netio::ConnPtr>> dialContext(Context ctx);
  // The shared layers, then streamConnContext under the context binding.
  virtual netio::Task<Result<netio::ConnPtr>> StreamConnContext(Context ctx, netio::ConnPtr conn,
                                                                api::MetadataPtr metadata);
  // The protocol's own request header over the layered stream; UDP metadata announces UDP.
  virtual netio::Task<Result<netio::ConnPtr>> streamConnContext(Context ctx, netio::ConnPtr conn,
                                                                api::MetadataPtr metadata) = 0;
  // The packet connection over a stream whose header announced UDP.
  virtual Result<netio::PacketConnPtr> NewPacket(netio::ConnPtr conn, api::MetadataPtr metadata) = 0;
  // Whether the header step is tied to the caller's context for this connection (VMess
  // skips it while an early handshake is pending).
  virtual bool BindContext(const netio::ConnPtr& conn) const;

  // The stream for metadata: dialContext and StreamConnContext with the error wrapping and
  // the closing of the first connection on failure.
  netio::Task<Result<netio::ConnPtr>> OpenStream(Context ctx, api::MetadataPtr metadata);

 private:
  std::string dialer_proxy_;
  std::unique_ptr<Layers> layers_;
};

}  // namespace zelk::outbound::v2stream
