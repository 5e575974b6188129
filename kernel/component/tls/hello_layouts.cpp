// The ClientHello of every browser version the fingerprint table names. Lists are in wire
// order; kGrease / kGreaseTail mark where a GREASE value goes.
#include "kernel/component/tls/hello_layout.h"

#include <algorithm>

namespace zelk::tlsclient {
namespace {

using namespace ext;
using namespace group;

// Cipher suites.
constexpr uint16_t kAES128GCM13 = 0x1301, kAES256GCM13 = 0x1302, kCHACHA13 = 0x1303;
constexpr uint16_t kECDSA_AES128GCM = 0xC02B, kRSA_AES128GCM = 0xC02F;
constexpr uint16_t kECDSA_AES256GCM = 0xC02C, kRSA_AES256GCM = 0xC030;
constexpr uint16_t kECDSA_CHACHA = 0xCCA9, kRSA_CHACHA = 0xCCA8;
constexpr uint16_t kECDSA_AES128CBC = 0xC009, kECDSA_AES256CBC = 0xC00A;
constexpr uint16_t kRSA_AES128CBC = 0xC013, kRSA_AES256CBC = 0xC014;
constexpr uint16_t kECDSA_AES128SHA256 = 0xC023, kECDSA_AES256SHA384 = 0xC024;
constexpr uint16_t kRSA_AES128SHA256 = 0xC027, kRSA_AES256SHA384 = 0xC028;
constexpr uint16_t kECDSA_3DES = 0xC008, kRSA_3DES = 0xC012;
constexpr uint16_t kAES128GCM = 0x009C, kAES256GCM = 0x009D;
constexpr uint16_t kAES128 = 0x002F, kAES256 = 0x0035;
constexpr uint16_t kAES128SHA256 = 0x003C, kAES256SHA256 = 0x003D, k3DES = 0x000A;

// Signature schemes.
constexpr uint16_t kECDSA256 = 0x0403, kECDSA384 = 0x0503, kECDSA521 = 0x0603;
constexpr uint16_t kPSS256 = 0x0804, kPSS384 = 0x0805, kPSS512 = 0x0806;
constexpr uint16_t kPKCS256 = 0x0401, kPKCS384 = 0x0501, kPKCS512 = 0x0601;
constexpr uint16_t kECDSASHA1 = 0x0203, kPKCSSHA1 = 0x0201;

constexpr uint16_t kTLS13 = 0x0304, kTLS12 = 0x0303, kTLS11 = 0x0302, kTLS10 = 0x0301;
constexpr uint16_t kBrotli = 2, kZlib = 1;

const std::vector<uint16_t> kChromeCiphers = {kGrease,          kAES128GCM13,   kAES256GCM13,     kCHACHA13,
                                              kECDSA_AES128GCM, kRSA_AES128GCM, kECDSA_AES256GCM, kRSA_AES256GCM,
                                              kECDSA_CHACHA,    kRSA_CHACHA,    kRSA_AES128CBC,   kRSA_AES256CBC,
                                              kAES128GCM,       kAES256GCM,     kAES128,          kAES256};
const std::vector<uint16_t> kChromeSigAlgs = {kECDSA256, kPSS256,  kPKCS256, kECDSA384,
                                              kPSS384,   kPKCS384, kPSS512,  kPKCS512};
const std::vector<uint16_t> kChromeGroups = {kGrease, kX25519, kP256, kP384};
const std::vector<uint16_t> kChromePQGroups = {kGrease, kX25519MLKEM768, kX25519, kP256, kP384};
const std::vector<uint16_t> kChromeShares = {kGrease, kX25519};
const std::vector<uint16_t> kChromePQShares = {kGrease, kX25519MLKEM768, kX25519};
const std::vector<uint16_t> kChromeVersions = {kGrease, kTLS13, kTLS12};
const std::vector<std::string_view> kH2H1 = {"h2", "http/1.1"};

// Chromium from 91 on, before the extension permutation.
const std::vector<uint16_t> kChromeExtensions = {kGrease,
                                                 kServerName,
                                                 kExtendedMasterSecret,
                                                 kRenegotiationInfo,
                                                 kSupportedGroups,
                                                 kECPointFormats,
                                                 kSessionTicket,
                                                 kALPN,
                                                 kStatusRequest,
                                                 kSignatureAlgorithms,
                                                 kSCT,
                                                 kKeyShare,
                                                 kPSKModes,
                                                 kSupportedVersions,
                                                 kCompressCertificate,
                                                 kApplicationSettings,
                                                 kGreaseTail,
                                                 kPadding};
// Chromium 120: the same with a GREASE ECH extension.
const std::vector<uint16_t> kChrome120Extensions = {kGrease,
                                                    kServerName,
                                                    kExtendedMasterSecret,
                                                    kRenegotiationInfo,
                                                    kSupportedGroups,
                                                    kECPointFormats,
                                                    kSessionTicket,
                                                    kALPN,
                                                    kStatusRequest,
                                                    kSignatureAlgorithms,
                                                    kSCT,
                                                    kKeyShare,
                                                    kPSKModes,
                                                    kSupportedVersions,
                                                    kCompressCertificate,
                                                    kApplicationSettings,
                                                    kEncryptedClientHello,
                                                    kGreaseTail,
                                                    kPadding};
// Chromium 133: ALPS on its new code point.
const std::vector<uint16_t> kChrome133Extensions = {kGrease,
                                                    kServerName,
                                                    kExtendedMasterSecret,
                                                    kRenegotiationInfo,
                                                    kSupportedGroups,
                                                    kECPointFormats,
                                                    kSessionTicket,
                                                    kALPN,
                                                    kStatusRequest,
                                                    kSignatureAlgorithms,
                                                    kSCT,
                                                    kKeyShare,
                                                    kPSKModes,
                                                    kSupportedVersions,
                                                    kCompressCertificate,
                                                    kApplicationSettingsNew,
                                                    kEncryptedClientHello,
                                                    kGreaseTail,
                                                    kPadding};
// BoringSSL's GREASE ECH payload: 128 to 224 bytes in steps of 32, plus the AEAD tag.
const std::vector<uint16_t> kChromeECHPayloads = {144, 176, 208, 240};

HelloLayout Chrome(std::string_view version, std::vector<uint16_t> extensions, std::vector<uint16_t> groups,
                   std::vector<uint16_t> shares, bool shuffle, bool psk) {
  HelloLayout l;
  l.client = "Chrome";
  l.version = version;
  l.cipher_suites = kChromeCiphers;
  l.extensions = std::move(extensions);
  l.supported_groups = std::move(groups);
  l.key_shares = std::move(shares);
  l.signature_algorithms = kChromeSigAlgs;
  l.supported_versions = kChromeVersions;
  l.alpn = kH2H1;
  l.alps = {"h2"};
  l.cert_compression = {kBrotli};
  l.padding = PaddingRule::kTo512;
  l.ech_payload_lengths = kChromeECHPayloads;
  l.shuffle_extensions = shuffle;
  l.psk = psk;
  return l;
}

std::vector<HelloLayout> BuildLayoutTable() {
  std::vector<HelloLayout> t;
  t.push_back(Chrome("133", kChrome133Extensions, kChromePQGroups, kChromePQShares, true, false));
  t.push_back(Chrome("120", kChrome120Extensions, kChromeGroups, kChromeShares, true, false));
  t.push_back(Chrome("100_PSK", kChromeExtensions, kChromeGroups, kChromeShares, false, true));
  t.push_back(Chrome("106", kChromeExtensions, kChromeGroups, kChromeShares, true, false));
  t.push_back(Chrome("114_PSK", kChromeExtensions, kChromeGroups, kChromeShares, true, true));
  t.push_back(Chrome("115_PQ", kChromeExtensions, kChromePQGroups, kChromePQShares, true, false));
  t.push_back(Chrome("115_PQ_PSK", kChromeExtensions, kChromePQGroups, kChromePQShares, true, true));

  {  // Chromium 85 as Edge shipped it: before ALPS.
    HelloLayout l = Chrome("85", {}, kChromeGroups, kChromeShares, false, false);
    l.client = "Edge";
    l.extensions = {kGrease,
                    kServerName,
                    kExtendedMasterSecret,
                    kRenegotiationInfo,
                    kSupportedGroups,
                    kECPointFormats,
                    kSessionTicket,
                    kALPN,
                    kStatusRequest,
                    kSignatureAlgorithms,
                    kSCT,
                    kKeyShare,
                    kPSKModes,
                    kSupportedVersions,
                    kCompressCertificate,
                    kGreaseTail,
                    kPadding};
    l.alps.clear();
    t.push_back(std::move(l));
  }
  {  // QQBrowser 11: a Chromium core with ALPS, no permutation.
    HelloLayout l = Chrome("11.1", kChromeExtensions, kChromeGroups, kChromeShares, false, false);
    l.client = "QQBrowser";
    t.push_back(std::move(l));
  }
  {  // 360 Browser 7.5: an older Chromium core that offers TLS 1.2 only, with Channel ID.
    HelloLayout l;
    l.client = "360Browser";
    l.version = "7.5";
    l.cipher_suites = {
        kGrease,        kECDSA_AES128GCM, kRSA_AES128GCM, kECDSA_AES256GCM, kRSA_AES256GCM, kECDSA_CHACHA, kRSA_CHACHA,
        kRSA_AES128CBC, kRSA_AES256CBC,   kAES128GCM,     kAES256GCM,       kAES128,        kAES256,       k3DES};
    l.extensions = {kGrease,         kRenegotiationInfo,
                    kServerName,     kExtendedMasterSecret,
                    kSessionTicket,  kSignatureAlgorithms,
                    kStatusRequest,  kSCT,
                    kALPN,           kChannelID,
                    kECPointFormats, kSupportedGroups,
                    kGreaseTail,     kPadding};
    l.supported_groups = kChromeGroups;
    l.signature_algorithms = {kECDSA256, kPSS256, kPKCS256, kECDSA384, kPSS384, kPKCS384, kPSS512, kPKCS512, kPKCSSHA1};
    l.alpn = kH2H1;
    l.padding = PaddingRule::kTo512;
    l.session_id_length = 0;
    t.push_back(std::move(l));
  }
  {
    HelloLayout l;
    l.client = "Firefox";
    l.version = "120";
    l.cipher_suites = {kAES128GCM13,     kCHACHA13,      kAES256GCM13,     kECDSA_AES128GCM, kRSA_AES128GCM,
                       kECDSA_CHACHA,    kRSA_CHACHA,    kECDSA_AES256GCM, kRSA_AES256GCM,   kECDSA_AES256CBC,
                       kECDSA_AES128CBC, kRSA_AES128CBC, kRSA_AES256CBC,   kAES128GCM,       kAES256GCM,
                       kAES128,          kAES256};
    l.extensions = {kServerName,
                    kExtendedMasterSecret,
                    kRenegotiationInfo,
                    kSupportedGroups,
                    kECPointFormats,
                    kSessionTicket,
                    kALPN,
                    kStatusRequest,
                    kDelegatedCredentials,
                    kKeyShare,
                    kSupportedVersions,
                    kSignatureAlgorithms,
                    kPSKModes,
                    kRecordSizeLimit,
                    kEncryptedClientHello,
                    kPadding};
    l.supported_groups = {kX25519, kP256, kP384, kP521, kFFDHE2048, kFFDHE3072};
    l.key_shares = {kX25519, kP256};
    l.signature_algorithms = {kECDSA256, kECDSA384, kECDSA521, kPSS256,    kPSS384,  kPSS512,
                              kPKCS256,  kPKCS384,  kPKCS512,  kECDSASHA1, kPKCSSHA1};
    l.delegated_credential_algorithms = {kECDSA256, kECDSA384, kECDSA521, kECDSASHA1};
    l.supported_versions = {kTLS13, kTLS12};
    l.alpn = kH2H1;
    l.record_size_limit = 0x4001;
    l.padding = PaddingRule::kTo512;
    l.ech_payload_lengths = {239};
    t.push_back(std::move(l));
  }
  const std::vector<uint16_t> appleSigAlgs = {kECDSA256, kPSS256,  kPKCS256, kECDSA384, kECDSASHA1, kPSS384,
                                              kPSS384,   kPKCS384, kPSS512,  kPKCS512,  kPKCSSHA1};
  {
    HelloLayout l;
    l.client = "Safari";
    l.version = "16.0";
    l.cipher_suites = {kGrease,        kAES128GCM13,   kAES256GCM13,   kCHACHA13,   kECDSA_AES256GCM, kECDSA_AES128GCM,
                       kECDSA_CHACHA,  kRSA_AES256GCM, kRSA_AES128GCM, kRSA_CHACHA, kECDSA_AES256CBC, kECDSA_AES128CBC,
                       kRSA_AES256CBC, kRSA_AES128CBC, kAES256GCM,     kAES128GCM,  kAES256,          kAES128,
                       kECDSA_3DES,    kRSA_3DES,      k3DES};
    l.extensions = {kGrease,         kServerName, kExtendedMasterSecret, kRenegotiationInfo,   kSupportedGroups,
                    kECPointFormats, kALPN,       kStatusRequest,        kSignatureAlgorithms, kSCT,
                    kKeyShare,       kPSKModes,   kSupportedVersions,    kCompressCertificate, kGreaseTail,
                    kPadding};
    l.supported_groups = {kGrease, kX25519, kP256, kP384, kP521};
    l.key_shares = {kGrease, kX25519};
    l.signature_algorithms = appleSigAlgs;
    l.supported_versions = {kGrease, kTLS13, kTLS12, kTLS11, kTLS10};
    l.alpn = kH2H1;
    l.cert_compression = {kZlib};
    l.padding = PaddingRule::kTo512;
    t.push_back(std::move(l));
  }
  {
    HelloLayout l;
    l.client = "iOS";
    l.version = "14";
    l.cipher_suites = {kGrease,
                       kAES128GCM13,
                       kAES256GCM13,
                       kCHACHA13,
                       kECDSA_AES256GCM,
                       kECDSA_AES128GCM,
                       kECDSA_CHACHA,
                       kRSA_AES256GCM,
                       kRSA_AES128GCM,
                       kRSA_CHACHA,
                       kECDSA_AES256SHA384,
                       kECDSA_AES128SHA256,
                       kECDSA_AES256CBC,
                       kECDSA_AES128CBC,
                       kRSA_AES256SHA384,
                       kRSA_AES128SHA256,
                       kRSA_AES256CBC,
                       kRSA_AES128CBC,
                       kAES256GCM,
                       kAES128GCM,
                       kAES256SHA256,
                       kAES128SHA256,
                       kAES256,
                       kAES128,
                       kECDSA_3DES,
                       kRSA_3DES,
                       k3DES};
    l.extensions = {kGrease,         kServerName, kExtendedMasterSecret, kRenegotiationInfo,   kSupportedGroups,
                    kECPointFormats, kALPN,       kStatusRequest,        kSignatureAlgorithms, kSCT,
                    kKeyShare,       kPSKModes,   kSupportedVersions,    kGreaseTail,          kPadding};
    l.supported_groups = {kGrease, kX25519, kP256, kP384, kP521};
    l.key_shares = {kGrease, kX25519};
    l.signature_algorithms = appleSigAlgs;
    l.supported_versions = {kGrease, kTLS13, kTLS12, kTLS11, kTLS10};
    l.alpn = kH2H1;
    l.padding = PaddingRule::kTo512;
    t.push_back(std::move(l));
  }
  {  // The system TLS of Android 11 (BoringSSL without GREASE), as apps use it.
    HelloLayout l;
    l.client = "Android";
    l.version = "11";
    l.cipher_suites = {kAES128GCM13,   kAES256GCM13,   kCHACHA13,      kECDSA_AES128GCM, kECDSA_AES256GCM,
                       kECDSA_CHACHA,  kRSA_AES128GCM, kRSA_AES256GCM, kRSA_CHACHA,      kRSA_AES128CBC,
                       kRSA_AES256CBC, kAES128GCM,     kAES256GCM,     kAES128,          kAES256};
    l.extensions = {
        kServerName, kExtendedMasterSecret, kRenegotiationInfo,   kSupportedGroups, kECPointFormats, kSessionTicket,
        kALPN,       kStatusRequest,        kSignatureAlgorithms, kKeyShare,        kPSKModes,       kSupportedVersions,
        kPadding};
    l.supported_groups = {kX25519, kP256, kP384};
    l.key_shares = {kX25519};
    l.signature_algorithms = {kECDSA256, kPSS256, kPKCS256, kECDSA384, kPSS384, kPKCS384, kPSS512, kPKCS512, kPKCSSHA1};
    l.supported_versions = {kTLS13, kTLS12};
    l.alpn = kH2H1;
    l.padding = PaddingRule::kTo512;
    t.push_back(std::move(l));
  }
  return t;
}

}  // namespace

bool IsPinnedExtension(uint16_t type) {
  return type == kGrease || type == kGreaseTail || type == ext::kPadding || type == ext::kPreSharedKey;
}

std::span<const HelloLayout> HelloLayouts() {
  static const std::vector<HelloLayout> table = BuildLayoutTable();
  return table;
}

const HelloLayout* FindHelloLayout(std::string_view client, std::string_view version) {
  auto t = HelloLayouts();
  auto it = std::find_if(t.begin(), t.end(),
                         [&](const HelloLayout& l) { return l.client == client && l.version == version; });
  return it == t.end() ? nullptr : &*it;
}

}  // namespace zelk::tlsclient
