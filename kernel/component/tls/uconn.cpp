/*
 * Turns a browser profile into a ClientHello, lets callers edit it, and runs the engine's
 * handshake from it. The built hello stays in state_ between BuildHandshakeState and Handshake,
 * which moves it into the engine's plan, so edits must come before Handshake.
 * GetTLSConnectionState then translates the engine's state into the kernel's form.
 */
#include "kernel/component/tls/uconn.h"

#include "kernel/component/ech/handshake/session.h"

namespace zelk::tlsclient {

UConfigPtr UConfig(const ca::TLSConfig& config) { return std::make_shared<ca::TLSConfig>(config); }

UConn::UConn(netio::ConnPtr raw, std::shared_ptr<const ca::TLSConfig> config, Profile profile)
    : raw_(std::move(raw)), config_(std::move(config)), profile_(std::move(profile)) {}

Result<void> UConn::BuildHandshakeState() {
  // An existing state is marshalled again and not rebuilt from the profile, which would discard
  // the edits. state_ is set only after a successful build, so a failed first call can be
  // repeated.
  if (state_) return Rebuild(*state_);
  auto layout = LayoutOf(profile_);
  if (!layout) return Failf("tls: unknown ClientHello profile {} {}", profile_.Client, profile_.Version);
  HelloParams params;
  params.server_name = config_->ServerName;
  params.alpn = config_->NextProtos;
  auto s = BuildHello(std::move(layout), params);
  if (!s) return Fail(s.error());
  state_ = std::move(*s);
  return {};
}

netio::Task<Result<std::shared_ptr<tls::Conn>>> UConn::Handshake(
    Context ctx, tls::ClientHooks hooks,
    std::function<Result<void>(std::span<uint8_t>, std::span<uint8_t>)> sealSessionID) {
  if (!state_) {
    if (auto r = BuildHandshakeState(); !r) co_return Fail(r.error());
  }
  // Checked before state_ is emptied, so a context that has already ended leaves the built hello
  // in place.
  if (auto err = ctx.Err()) co_return Fail(*err);
  tls::ClientHelloPlan plan;
  plan.hello = std::move(state_->hello);
  plan.shares = std::move(state_->shares);
  plan.seal_session_id = std::move(sealSessionID);
  // The hello is used up here: HandshakeState returns null from now on, and a further Handshake
  // would build a new one.
  state_.reset();
  std::shared_ptr<ech::handshake::ClientECHState> ech;
  if (!config_->EncryptedClientHelloConfigList.empty()) {
    if (hooks.verify_certificate || hooks.on_encrypted_extensions)
      co_return Fail(Error("tls: ECH does not combine with these handshake hooks"));
    // Works on the plan and hooks, so it has to come before both are moved into the engine.
    auto prepared = ech::handshake::PrepareClient(config_->EncryptedClientHelloConfigList, config_, plan, hooks);
    if (!prepared) co_return Fail(prepared.error());
    ech = std::move(*prepared);
  }
  netio::ConnPtr raw = raw_;
  // Closing the raw connection is how the end of the context interrupts a handshake waiting on the
  // peer. The callback holds its own reference, so it doesn't depend on this object.
  const AfterFuncGuard stop(ctx.AfterFunc([raw] { (void)raw->Close(); }));
  auto conn = co_await tls::Client(raw_, config_, std::move(plan), std::move(hooks));
  stop();
  if (conn && ech) conn = ech::handshake::FinishClient(std::move(conn), *ech);
  if (!conn) {
    // When the context has ended, its error replaces the engine's, so the caller sees the
    // cancellation and not the read or write failure that the close caused.
    if (auto err = ctx.Err()) co_return Fail(*err);
    co_return Fail(conn.error());
  }
  co_return conn;
}

std::unique_ptr<UConn> UClient(netio::ConnPtr raw, std::shared_ptr<const ca::TLSConfig> config, Profile profile) {
  return std::make_unique<UConn>(std::move(raw), std::move(config), std::move(profile));
}

netio::Task<Result<std::shared_ptr<tls::Conn>>> Client(netio::ConnPtr raw,
                                                       std::shared_ptr<const ca::TLSConfig> config) {
  auto plan = tls::StandardClientHello(*config);
  if (!plan) co_return Fail(plan.error());
  co_return co_await tls::Client(std::move(raw), std::move(config), std::move(*plan));
}

Result<void> BuildWebsocketHandshakeState(UConn& conn) {
  if (auto r = conn.BuildHandshakeState(); !r) return r;
  // The profile's own protocol list is replaced because the WebSocket upgrade used here runs over
  // HTTP/1.1.
  return SetALPN(*conn.HandshakeState(), {"http/1.1"});
}

Result<void> BuildRemovedX25519MLKEM768HandshakeState(UConn& conn) {
  if (auto r = conn.BuildHandshakeState(); !r) return r;
  return RemoveGroup(*conn.HandshakeState(), group::kX25519MLKEM768);
}

ConnectionState GetTLSConnectionState(const netio::ConnPtr& conn) {
  if (!conn) return {};
  // Connections that report their own state are asked first; the engine's type is tried after
  // that. Fields not filled in below, such as DidResume and VerifiedChains, keep their defaults.
  if (auto* standard = dynamic_cast<const StateReporter*>(conn.get())) return standard->TLSConnectionState();
  auto fp = std::dynamic_pointer_cast<tls::Conn>(conn);
  if (!fp) return {};
  const tls::ConnectionState& s = fp->State();
  ConnectionState out;
  out.Version = s.version;
  out.HandshakeComplete = s.handshake_complete;
  out.CipherSuite = s.cipher_suite;
  out.NegotiatedProtocol = s.negotiated_protocol;
  out.NegotiatedProtocolIsMutual = true;
  out.ServerName = s.server_name;
  out.PeerCertificates = s.peer_certificates;
  // A weak reference lets the returned state be stored without keeping the connection alive;
  // exporting after it is gone gives an error.
  std::weak_ptr<tls::Conn> weak = fp;
  out.ExportKeyingMaterial = [weak](std::string_view label, std::span<const uint8_t> context,
                                    size_t length) -> Result<std::vector<uint8_t>> {
    auto c = weak.lock();
    if (!c) return Failf("tls: connection is gone");
    return c->ExportKeyingMaterial(label, context, length);
  };
  return out;
}

}  // namespace zelk::tlsclient
