/*
 * Turns a decoded VLESS entry into an adapter and supplies the steps that differ from the shared
 * stream adapter. NewVless settles the flow and the UDP encoding, builds the client and the
 * encryption, sets up the layers and, for XHTTP, attaches a client that replaces the first dial.
 * The stream hook then runs the VLESS request over a connection, and the packet hook wraps one in
 * the encoding that Mode() names.
 */
#include "kernel/adapter/outbound/vless/vless.h"

#include "kernel/adapter/outbound/util.h"
#include "kernel/adapter/outbound/vless/packet_addr.h"
#include "kernel/adapter/outbound/vless/request.h"
#include "kernel/adapter/outbound/vless/xhttp_client.h"
#include "kernel/common/net/packet/packet.h"
#include "kernel/common/utils/uuid.h"
#include "kernel/transport/vmess/codec/xudp.h"
#include "kernel/transport/xhttp/conn.h"

namespace zelk::outbound::vless {

// The base is initialized first, so DialerProxy is read before option is moved into option_.
Vless::Vless(BaseOption base, VlessOption option, zelk::vless::Client client,
             zelk::vless::encryption::ClientInstancePtr encryption)
    : StreamAdapter(std::move(base), option.DialerProxy),
      option_(std::move(option)),
      client_(std::move(client)),
      encryption_(std::move(encryption)) {}

// XUDP is asked first; NewVless leaves exactly one of the two flags on.
UDPMode Vless::Mode() const {
  if (option_.XUDP) return UDPMode::kXUDP;
  if (option_.PacketAddr) return UDPMode::kPacketAddr;
  return UDPMode::kPlain;
}

// The plan points at client_ in place, so the adapter must stay alive while the request runs.
netio::Task<Result<netio::ConnPtr>> Vless::streamConnContext(Context, netio::ConnPtr conn, api::MetadataPtr metadata) {
  co_return co_await StreamRequest(std::move(conn), std::move(metadata),
                                   RequestPlan{&client_, encryption_, option_.XUDP, option_.PacketAddr});
}

netio::Task<Result<netio::ConnPtr>> Vless::dialContext(Context ctx) {
  if (xhttp_client_) co_return co_await xhttp_client_->Dial(std::move(ctx));
  co_return co_await StreamAdapter::dialContext(std::move(ctx));
}

// Both parts are closed before either result is examined, so a failure in the layers does not
// leave the XHTTP client open. Two errors are joined; a single one is returned as it is.
Result<void> Vless::Close() {
  auto layers = StreamAdapter::Close();
  auto x = xhttp_client_ ? xhttp_client_->Close() : Result<void>{};
  if (!layers && !x) return Fail(xhttp::JoinErrors(layers.error(), x.error()));
  return layers ? x : layers;
}

// Owns conn from the start, so the path without a destination IP has to close it.
Result<netio::PacketConnPtr> Vless::NewPacket(netio::ConnPtr conn, api::MetadataPtr metadata) {
  auto to = metadata->UDPAddr();
  if (!to) {
    (void)conn->Close();
    return Fail(Error("vless: the destination has no IP"));
  }
  packet::EnhancePacketConnPtr pc;
  switch (Mode()) {
    case UDPMode::kXUDP:
      pc = std::make_shared<vmess::codec::XUDPPacketConn>(std::move(conn), *to, XUDPGlobalID(*metadata));
      break;
    case UDPMode::kPlain:
      pc = client_.PacketConn(std::move(conn), *to);
      break;
    case UDPMode::kPacketAddr:
      pc = std::make_shared<PacketAddrConn>(client_.PacketConn(std::move(conn), *to), *to);
      break;
  }
  return netio::PacketConnPtr(packet::NewThreadSafePacketConn(std::move(pc)));
}

Result<std::shared_ptr<Vless>> NewVless(VlessOption option) {
  std::optional<zelk::vless::Addons> addons;
  // Only the prefix counts: XRV with a suffix is sent as plain XRV, and a value shorter than XRV
  // leaves the addons unset.
  if (option.Flow.size() >= zelk::vless::XRV.size()) {
    auto flow = std::string_view(option.Flow).substr(0, zelk::vless::XRV.size());
    if (flow != zelk::vless::XRV) return Failf("unsupported xtls flow type: {}", flow);
    addons = zelk::vless::Addons{.Flow = std::string(zelk::vless::XRV), .Seed = {}};
  }

  // "packetaddr" or "packet" overrides both flags. Otherwise XUDP is the default, and it also wins
  // when the entry sets both flags.
  if (option.PacketEncoding == "packetaddr" || option.PacketEncoding == "packet") {
    option.PacketAddr = true;
    option.XUDP = false;
  } else if (!option.PacketAddr) {
    option.XUDP = true;
  }
  if (option.XUDP) option.PacketAddr = false;

  zelk::vless::Client client(utils::UUIDMap(option.UUID), std::move(addons));
  // Must follow the choice above, since it takes the final XUDP flag.
  auto base = v2stream::NewBaseOption(option, api::AdapterType::Vless, option.XUDP);

  auto encryption = zelk::vless::encryption::NewClient(option.Encryption);
  if (!encryption) return Fail(std::move(encryption.error()));

  // The option is copied here because InitLayers and NewXHTTPClient still read it.
  auto adapter = std::make_shared<Vless>(std::move(base), option, std::move(client), std::move(*encryption));
  if (auto r = adapter->InitLayers(option, v2stream::TLSStreamProfile(v2stream::Protocol::kVless, option)); !r) {
    return Fail(std::move(r.error()));
  }
  // Needs initialized layers: the XHTTP client takes its address and TLS settings from them.
  if (adapter->layers().network() == v2stream::Network::kXHTTP) {
    auto client = NewXHTTPClient(option, adapter->layers(), adapter->dialer_);
    if (!client) return Fail(std::move(client.error()));
    adapter->xhttp_client_ = std::move(*client);
  }
  return adapter;
}

}  // namespace zelk::outbound::vless
