// Turns a ClientHello layout into the engine's ClientHello: fresh random, session id and
// GREASE values, the layout's extensions with their bodies, key shares with their private
// halves kept for the handshake, and the layout's padding. The built state stays editable
// (its extension list) and is marshalled again by Rebuild.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel/common/errors/error.h"
#include "kernel/component/tls/engine/keyshare.h"
#include "kernel/component/tls/engine/messages.h"
#include "kernel/component/tls/hello_layout.h"

namespace zelk::tlsclient {

struct HelloParams {
  std::string server_name;        // sent in SNI unless empty or an IP literal
  std::vector<std::string> alpn;  // replaces the layout's protocols when not empty
};

struct HelloState {
  std::shared_ptr<const HelloLayout> layout;
  tls::ClientHello hello;
  tls::Bytes raw;  // the marshalled handshake message, header included
  // The private halves of the offered shares (GREASE shares have none), in share order.
  std::vector<std::unique_ptr<tls::KeyShare>> shares;
  // The X25519 private keys among them: a plain X25519 share's (group X25519) and the X25519
  // half of a hybrid share (group X25519MLKEM768), for keys derived outside the handshake.
  std::vector<std::pair<uint16_t, tls::SecretBytes>> x25519_keys;

  // The X25519 private key of the group's share, or null.
  const tls::SecretBytes* X25519Key(uint16_t group) const;
};

Result<HelloState> BuildHello(std::shared_ptr<const HelloLayout> layout, const HelloParams& params);

// Marshals the state again after its extensions were edited: padding is recomputed by the
// layout's rule and key-share private halves whose shares were removed are dropped.
Result<void> Rebuild(HelloState& state);

// The edits some transports need. Both rebuild the state.
// ALPN carries exactly these protocols (the extension is appended when missing).
Result<void> SetALPN(HelloState& state, const std::vector<std::string>& protocols);
// The group leaves supported_groups and its key shares leave key_share.
Result<void> RemoveGroup(HelloState& state, uint16_t group);

// BoringSSL's padding for a ClientHello message of unpadded length `length`: the padding
// extension's body length, or nullopt when no padding is added.
std::optional<size_t> PaddingBodyLength(size_t length);

}  // namespace zelk::tlsclient
