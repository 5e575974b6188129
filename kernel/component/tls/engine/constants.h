// Code points of the protocol: versions, content and handshake types, cipher suites, groups,
// signature schemes, extensions and alerts.
#pragma once

#include <cstdint>

namespace zelk::tls {

// Versions compare by number in protocol order, 0x0303 below 0x0304. A GREASE value such as 0x0a0a
// compares above both, so it has to be filtered with IsGrease before a highest version is picked.
inline constexpr uint16_t kVersionTLS12 = 0x0303;
inline constexpr uint16_t kVersionTLS13 = 0x0304;

enum class ContentType : uint8_t {
  kChangeCipherSpec = 20,
  kAlert = 21,
  kHandshake = 22,
  // Under TLS 1.3 an encrypted record shows this type on the outside whatever it holds; the real
  // type is the one-byte trailer that RecordCipher::Seal encrypts behind the content.
  kApplicationData = 23,
};

enum class HandshakeType : uint8_t {
  kClientHello = 1,
  kServerHello = 2,
  kNewSessionTicket = 4,
  kEndOfEarlyData = 5,
  kEncryptedExtensions = 8,
  kCertificate = 11,
  kServerKeyExchange = 12,
  kCertificateRequest = 13,
  kServerHelloDone = 14,
  kCertificateVerify = 15,
  kClientKeyExchange = 16,
  kFinished = 20,
  kCertificateStatus = 22,
  kKeyUpdate = 24,
  // Not a message that is sent: Transcript::RestartForRetry writes it as the header type in front
  // of the hash that replaces the first ClientHello.
  kMessageHash = 254,
};

// Cipher suites.
inline constexpr uint16_t kAes128GcmSha256 = 0x1301;
inline constexpr uint16_t kAes256GcmSha384 = 0x1302;
inline constexpr uint16_t kChaCha20Poly1305Sha256 = 0x1303;
// From here the codes belong to TLS 1.2 and fix the key exchange and the certificate's key type
// too; the 0x13xx codes above name only the AEAD and the hash.
inline constexpr uint16_t kEcdheRsaAes128GcmSha256 = 0xc02f;
inline constexpr uint16_t kEcdheRsaAes256GcmSha384 = 0xc030;
inline constexpr uint16_t kEcdheEcdsaAes128GcmSha256 = 0xc02b;
inline constexpr uint16_t kEcdheEcdsaAes256GcmSha384 = 0xc02c;
inline constexpr uint16_t kEcdheRsaChaCha20Poly1305 = 0xcca8;
inline constexpr uint16_t kEcdheEcdsaChaCha20Poly1305 = 0xcca9;

// Named groups.
inline constexpr uint16_t kGroupP256 = 0x0017;
inline constexpr uint16_t kGroupP384 = 0x0018;
inline constexpr uint16_t kGroupP521 = 0x0019;
inline constexpr uint16_t kGroupX25519 = 0x001d;
// The key share and the secret put the ML-KEM part first and X25519 second, the reverse of the
// order in the name.
inline constexpr uint16_t kGroupX25519MLKEM768 = 0x11ec;

// Signature schemes.
inline constexpr uint16_t kSigRsaPkcs1Sha256 = 0x0401;
inline constexpr uint16_t kSigRsaPkcs1Sha384 = 0x0501;
inline constexpr uint16_t kSigRsaPkcs1Sha512 = 0x0601;
inline constexpr uint16_t kSigEcdsaP256Sha256 = 0x0403;
inline constexpr uint16_t kSigEcdsaP384Sha384 = 0x0503;
inline constexpr uint16_t kSigEcdsaP521Sha512 = 0x0603;
inline constexpr uint16_t kSigRsaPssRsaeSha256 = 0x0804;
inline constexpr uint16_t kSigRsaPssRsaeSha384 = 0x0805;
inline constexpr uint16_t kSigRsaPssRsaeSha512 = 0x0806;
inline constexpr uint16_t kSigEd25519 = 0x0807;
inline constexpr uint16_t kSigRsaPssPssSha256 = 0x0809;
inline constexpr uint16_t kSigRsaPssPssSha384 = 0x080a;
inline constexpr uint16_t kSigRsaPssPssSha512 = 0x080b;

// Extensions.
inline constexpr uint16_t kExtServerName = 0;
inline constexpr uint16_t kExtStatusRequest = 5;
inline constexpr uint16_t kExtSupportedGroups = 10;
inline constexpr uint16_t kExtEcPointFormats = 11;
inline constexpr uint16_t kExtSignatureAlgorithms = 13;
inline constexpr uint16_t kExtALPN = 16;
inline constexpr uint16_t kExtSCT = 18;
inline constexpr uint16_t kExtPadding = 21;
inline constexpr uint16_t kExtExtendedMasterSecret = 23;
inline constexpr uint16_t kExtCompressCertificate = 27;
inline constexpr uint16_t kExtSessionTicket = 35;
// RFC 8446 wants this extension last in a ClientHello, because the PSK binders at its end cover
// the hello up to themselves.
inline constexpr uint16_t kExtPreSharedKey = 41;
inline constexpr uint16_t kExtEarlyData = 42;
inline constexpr uint16_t kExtSupportedVersions = 43;
inline constexpr uint16_t kExtCookie = 44;
inline constexpr uint16_t kExtPskKeyExchangeModes = 45;
inline constexpr uint16_t kExtCertificateAuthorities = 47;
inline constexpr uint16_t kExtSignatureAlgorithmsCert = 50;
inline constexpr uint16_t kExtKeyShare = 51;
inline constexpr uint16_t kExtQuicTransportParameters = 57;  // RFC 9001 section 8.2
inline constexpr uint16_t kExtRenegotiationInfo = 0xff01;

// Alerts.
enum class Alert : uint8_t {
  kCloseNotify = 0,
  kUnexpectedMessage = 10,
  kBadRecordMac = 20,
  kRecordOverflow = 22,
  kHandshakeFailure = 40,
  kBadCertificate = 42,
  kUnsupportedCertificate = 43,
  kCertificateRevoked = 44,
  kCertificateExpired = 45,
  kCertificateUnknown = 46,
  kIllegalParameter = 47,
  kUnknownCA = 48,
  kAccessDenied = 49,
  kDecodeError = 50,
  kDecryptError = 51,
  kProtocolVersion = 70,
  kInsufficientSecurity = 71,
  kInternalError = 80,
  kInappropriateFallback = 86,
  kUserCanceled = 90,
  kMissingExtension = 109,
  kUnsupportedExtension = 110,
  kUnrecognizedName = 112,
  kBadCertificateStatusResponse = 113,
  kUnknownPskIdentity = 115,
  kCertificateRequired = 116,
  kNoApplicationProtocol = 120,
};

// The sixteen reserved GREASE values 0x0a0a, 0x1a1a, ... 0xfafa (index 0 to 15).
constexpr uint16_t GreaseValue(unsigned index) { return static_cast<uint16_t>(((index & 15) << 4 | 0x0a) * 0x101); }
// The mask checks both low nibbles and the second test that the two bytes match: 0x3a3a passes,
// while 0x1a2a gets through the mask but fails on 0x1a against 0x2a.
constexpr bool IsGrease(uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }

}  // namespace zelk::tls
