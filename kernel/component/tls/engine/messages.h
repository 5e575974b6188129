// The handshake messages and the extension bodies the engine reads and writes. Extensions are
// kept as an ordered list of (type, body) so a caller lays a ClientHello out exactly as it
// wants it on the wire; the Encode*/Decode* helpers build and read the bodies of the common
// ones. Marshal* returns the whole handshake message (type, 24-bit length, body), which is
// what the transcript hashes; Parse* takes the body alone and refuses trailing bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/common/errors/error.h"
#include "kernel/component/tls/engine/constants.h"
#include "kernel/component/tls/engine/wire.h"

namespace zelk::tls {

struct Extension {
  uint16_t type = 0;
  Bytes data;
};
using Extensions = std::vector<Extension>;

// The first extension of the type, or null.
const Extension* FindExtension(const Extensions& list, uint16_t type);
Extension* FindExtension(Extensions& list, uint16_t type);

struct ClientHello {
  uint16_t legacy_version = kVersionTLS12;
  std::array<uint8_t, 32> random{};
  Bytes session_id;  // 0 to 32 bytes
  std::vector<uint16_t> cipher_suites;
  Bytes compression_methods = {0};
  Extensions extensions;
};
Result<Bytes> MarshalClientHello(const ClientHello& m);
Result<ClientHello> ParseClientHello(ByteView body);
// Where the session id lies inside a marshalled ClientHello message (offset, length), so a
// caller can rewrite it in place after the rest of the message is fixed.
Result<std::pair<size_t, size_t>> SessionIdSpan(ByteView client_hello_message);

struct ServerHello {
  uint16_t legacy_version = kVersionTLS12;
  std::array<uint8_t, 32> random{};
  Bytes session_id;
  uint16_t cipher_suite = 0;
  uint8_t compression_method = 0;
  Extensions extensions;

  bool IsHelloRetryRequest() const;
  // The version from supported_versions, else legacy_version.
  uint16_t SelectedVersion() const;
};
// The fixed random that marks a HelloRetryRequest.
extern const std::array<uint8_t, 32> kHelloRetryRandom;
Result<Bytes> MarshalServerHello(const ServerHello& m);
Result<ServerHello> ParseServerHello(ByteView body);

struct EncryptedExtensions {
  Extensions extensions;
};
Result<Bytes> MarshalEncryptedExtensions(const EncryptedExtensions& m);
Result<EncryptedExtensions> ParseEncryptedExtensions(ByteView body);

struct CertificateEntry {
  Bytes der;
  Extensions extensions;  // TLS 1.3 only
};
struct CertificateMsg {
  Bytes context;  // TLS 1.3 only
  std::vector<CertificateEntry> entries;
};
// tls13 selects the TLS 1.3 form (request context and per-entry extensions).
Result<Bytes> MarshalCertificate(const CertificateMsg& m, bool tls13);
Result<CertificateMsg> ParseCertificate(ByteView body, bool tls13);

struct CertificateVerify {
  uint16_t scheme = 0;
  Bytes signature;
};
Result<Bytes> MarshalCertificateVerify(const CertificateVerify& m);
Result<CertificateVerify> ParseCertificateVerify(ByteView body);

struct Finished {
  Bytes verify_data;
};
Result<Bytes> MarshalFinished(const Finished& m);
Result<Finished> ParseFinished(ByteView body);

struct NewSessionTicket {
  uint32_t lifetime = 0;
  uint32_t age_add = 0;
  Bytes nonce;
  Bytes ticket;
  Extensions extensions;
};
Result<Bytes> MarshalNewSessionTicket(const NewSessionTicket& m);
Result<NewSessionTicket> ParseNewSessionTicket(ByteView body);

struct KeyUpdate {
  bool update_requested = false;
};
Result<Bytes> MarshalKeyUpdate(const KeyUpdate& m);
Result<KeyUpdate> ParseKeyUpdate(ByteView body);

// TLS 1.2 ServerKeyExchange of an ECDHE suite.
struct ServerKeyExchange {
  uint16_t group = 0;
  Bytes public_key;
  uint16_t scheme = 0;
  Bytes signature;
  // The signed part: curve type, group and public key.
  Bytes Params() const;
};
Result<Bytes> MarshalServerKeyExchange(const ServerKeyExchange& m);
Result<ServerKeyExchange> ParseServerKeyExchange(ByteView body);

// A handshake message with its header: the whole message for the transcript, type and body.
Bytes HandshakeMessage(HandshakeType type, ByteView body);

// Extension bodies.
struct KeyShareEntry {
  uint16_t group = 0;
  Bytes key_exchange;
};
Bytes EncodeServerName(std::string_view host);
Result<std::string> DecodeServerName(ByteView body);
// A 2-byte-length list of 16-bit values (supported_groups, signature_algorithms).
Bytes EncodeU16List(const std::vector<uint16_t>& values);
Result<std::vector<uint16_t>> DecodeU16List(ByteView body);
// supported_versions as a client sends it (1-byte length).
Bytes EncodeSupportedVersions(const std::vector<uint16_t>& versions);
Result<std::vector<uint16_t>> DecodeSupportedVersions(ByteView body);
// A 1-byte-length list of bytes (ec_point_formats, psk_key_exchange_modes).
Bytes EncodeU8List(const std::vector<uint8_t>& values);
Result<std::vector<uint8_t>> DecodeU8List(ByteView body);
Result<Bytes> EncodeALPN(const std::vector<std::string>& protocols);
Result<std::vector<std::string>> DecodeALPN(ByteView body);
Bytes EncodeClientKeyShares(const std::vector<KeyShareEntry>& shares);
Result<std::vector<KeyShareEntry>> DecodeClientKeyShares(ByteView body);
Bytes EncodeServerKeyShare(const KeyShareEntry& share);
Result<KeyShareEntry> DecodeServerKeyShare(ByteView body);
// A HelloRetryRequest's key_share: the selected group alone.
Result<uint16_t> DecodeHelloRetryKeyShare(ByteView body);
// A body of one 16-bit value (`what` names the extension in the error).
Result<uint16_t> DecodeU16(ByteView body, std::string_view what);

}  // namespace zelk::tls
