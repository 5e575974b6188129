/*
 * Turns a Trojan option record into an adapter and supplies the protocol steps that the shared
 * stream adapter leaves open. NewTrojan settles the server name, constructs, then runs Init, so a
 * caller gets an adapter whose layers and optional cipher are already set up. Streams get their
 * request header in streamConnContext, and NewPacket puts the UDP framing on a stream.
 */
#include "kernel/adapter/outbound/trojan/trojan.h"

#include "kernel/adapter/outbound/util.h"
#include "kernel/transport/shadowsocks/core/cipher.h"

namespace zelk::outbound {

// The base class is initialised first, so DialerProxy is read before option is moved from; the key
// is then derived from option_, which must stay declared before hex_password_.
Trojan::Trojan(BaseOption base, TrojanOption option)
    : StreamAdapter(std::move(base), option.DialerProxy),
      option_(std::move(option)),
      hex_password_(trojan::NewKey(option_.Password)) {}

Result<void> Trojan::Init() {
  v2stream::Profile profile;
  profile.protocol = v2stream::Protocol::kTrojan;
  profile.TLS = true;
  profile.ServerName = option_.SNI;
  if (auto r = InitLayers(option_, std::move(profile)); !r) return r;
  if (!option_.SSOpts.Enabled) return {};
  if (option_.SSOpts.Password.empty()) return Fail(Error("empty password"));
  if (option_.SSOpts.Method.empty()) option_.SSOpts.Method = "AES-128-GCM";
  auto cipher = zelk::shadowsocks::core::PickCipher(option_.SSOpts.Method, {}, option_.SSOpts.Password);
  if (!cipher) return Fail(std::move(cipher.error()));
  ss_cipher_ = std::move(*cipher);
  return {};
}

netio::Task<Result<netio::ConnPtr>> Trojan::streamConnContext(Context, netio::ConnPtr conn, api::MetadataPtr metadata) {
  // Wrapping precedes WriteHeader so that the header, too, travels inside the Shadowsocks stream.
  if (ss_cipher_) conn = ss_cipher_->StreamConn(std::move(conn));
  const uint8_t command = metadata->NetWork == api::NetWork::UDP ? trojan::CommandUDP : trojan::CommandTCP;
  auto addr = serializesSocksAddr(*metadata);
  if (auto r = co_await trojan::WriteHeader(*conn, hex_password_, command, addr); !r)
    co_return Fail(std::move(r.error()));
  co_return conn;
}

Result<netio::PacketConnPtr> Trojan::NewPacket(netio::ConnPtr conn, api::MetadataPtr) {
  return netio::PacketConnPtr(std::make_shared<trojan::PacketConn>(std::move(conn)));
}

Result<std::shared_ptr<Trojan>> NewTrojan(TrojanOption option) {
  // Must come before the moves below, since Init copies this name into the profile.
  if (option.SNI.empty()) option.SNI = option.Server;
  auto base = v2stream::NewBaseOption(option, api::AdapterType::Trojan, false);
  auto t = std::make_shared<Trojan>(std::move(base), std::move(option));
  if (auto r = t->Init(); !r) return Fail(std::move(r.error()));
  return t;
}

}  // namespace zelk::outbound
