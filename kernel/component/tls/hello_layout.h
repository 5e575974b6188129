// The shape of a browser's ClientHello, as data: which cipher suites, extensions (in wire
// order), groups, key shares, signature algorithms and ALPN a browser version sends, where it
// puts GREASE values (RFC 8701) and how it pads. The builder turns a layout into a concrete
// ClientHello; every named profile has exactly one layout in the table.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace zelk::tlsclient {

// In a list of the layout, a GREASE value chosen per ClientHello stands here. As an extension
// it is an empty GREASE extension; kGreaseTail is the second one, which carries one zero byte.
inline constexpr uint16_t kGrease = 0x0A0A;
inline constexpr uint16_t kGreaseTail = 0x1A1A;

// Extension code points used by the layouts.
namespace ext {
inline constexpr uint16_t kServerName = 0;
inline constexpr uint16_t kStatusRequest = 5;
inline constexpr uint16_t kSupportedGroups = 10;
inline constexpr uint16_t kECPointFormats = 11;
inline constexpr uint16_t kSignatureAlgorithms = 13;
inline constexpr uint16_t kALPN = 16;
inline constexpr uint16_t kSCT = 18;
inline constexpr uint16_t kPadding = 21;
inline constexpr uint16_t kExtendedMasterSecret = 23;
inline constexpr uint16_t kCompressCertificate = 27;
inline constexpr uint16_t kRecordSizeLimit = 28;
inline constexpr uint16_t kDelegatedCredentials = 34;
inline constexpr uint16_t kSessionTicket = 35;
inline constexpr uint16_t kPreSharedKey = 41;
inline constexpr uint16_t kSupportedVersions = 43;
inline constexpr uint16_t kPSKModes = 45;
inline constexpr uint16_t kKeyShare = 51;
inline constexpr uint16_t kApplicationSettings = 17513;     // ALPS, first code point
inline constexpr uint16_t kApplicationSettingsNew = 17613;  // ALPS, current code point
inline constexpr uint16_t kChannelID = 30032;
inline constexpr uint16_t kEncryptedClientHello = 0xFE0D;
inline constexpr uint16_t kRenegotiationInfo = 0xFF01;
}  // namespace ext

namespace group {
inline constexpr uint16_t kP256 = 0x0017;
inline constexpr uint16_t kP384 = 0x0018;
inline constexpr uint16_t kP521 = 0x0019;
inline constexpr uint16_t kX25519 = 0x001D;
inline constexpr uint16_t kFFDHE2048 = 0x0100;
inline constexpr uint16_t kFFDHE3072 = 0x0101;
inline constexpr uint16_t kX25519MLKEM768 = 0x11EC;
}  // namespace group

enum class PaddingRule : uint8_t {
  kNone,
  // A hello whose message (with its 4-byte header) would be 256 to 511 bytes long is padded to
  // 512 bytes, which some middleboxes need (RFC 7685); a longer one is not padded.
  kTo512,
};

struct HelloLayout {
  std::string_view client;
  std::string_view version;

  std::vector<uint16_t> cipher_suites;
  std::vector<uint16_t> extensions;  // wire order (the permutable ones shuffled when asked)
  std::vector<uint16_t> supported_groups;
  std::vector<uint16_t> key_shares;  // groups with a share; kGrease is a one-byte GREASE share
  std::vector<uint16_t> signature_algorithms;
  std::vector<uint16_t> delegated_credential_algorithms;
  std::vector<uint16_t> supported_versions;
  std::vector<std::string_view> alpn;
  std::vector<std::string_view> alps;  // protocols of application_settings
  std::vector<uint16_t> cert_compression;
  uint16_t record_size_limit = 0;
  PaddingRule padding = PaddingRule::kNone;
  // The payload lengths a GREASE ECH extension chooses from, one per ClientHello.
  std::vector<uint16_t> ech_payload_lengths;
  // Chrome's extension permutation: every extension but GREASE, padding and pre_shared_key is
  // sent in a new random order per ClientHello.
  bool shuffle_extensions = false;
  // Resumption profiles carry pre_shared_key last, when a session to resume exists.
  bool psk = false;
  // 32 random bytes (the TLS 1.3 compatibility mode); 0 for clients that offer only TLS 1.2.
  uint8_t session_id_length = 32;
};

// The table of every built-in layout.
std::span<const HelloLayout> HelloLayouts();
// The layout of a client name and version, or null.
const HelloLayout* FindHelloLayout(std::string_view client, std::string_view version);

// Extensions that stay in place when a layout shuffles.
bool IsPinnedExtension(uint16_t type);

}  // namespace zelk::tlsclient
