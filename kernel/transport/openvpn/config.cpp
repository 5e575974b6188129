/*
 * Normalises and checks the settings of one OpenVPN client session, then answers questions derived
 * from them: data cipher, key length, dial address and key window. Prepare comes first; it
 * rewrites the text fields in canonical spelling, has them validated and only then decodes the
 * control keys. NegotiateCipher and DataCipherKeyLength compare against those canonical values, so
 * they expect a config that Prepare has accepted. Problems travel back in a Result that holds the
 * first one found.
 */
#include "kernel/transport/openvpn/config.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/ranges.h>

#include "kernel/common/utils/text.h"
#include "kernel/transport/openvpn/static_key.h"

namespace zelk::transport::openvpn {
namespace {

// Lookups here are exact, so a name must have passed through normalizeCipher first. The refusal
// message in ValidateInstallScriptSubset prints the entries by index and has to change together
// with the table's length.
constexpr std::array<std::string_view, 7> kCiphers = {"AES-128-GCM", "AES-192-GCM", "AES-256-GCM",      "AES-128-CBC",
                                                      "AES-192-CBC", "AES-256-CBC", "CHACHA20-POLY1305"};
constexpr std::array<std::string_view, 5> kDigests = {"MD5", "SHA1", "SHA256", "SHA384", "SHA512"};

std::string Cased(std::string_view s, bool upper) {
  std::string out(utils::TrimSpace(s));
  // toupper and tolower are undefined for negative values other than EOF, so each byte goes
  // through unsigned char first.
  for (auto& c : out)
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool Blank(std::string_view s) { return utils::TrimSpace(s).empty(); }

// One well-formed PEM block: a BEGIN line, base64 text and the END line of the same label.
bool HasPEMBlock(std::string_view text) {
  // The label is whatever stands between the 11 characters of "-----BEGIN " and the next five
  // dashes, and an END line with the same label must follow. A BEGIN without its END moves the
  // search on to the next BEGIN. The text between the two lines is not decoded, so a body of
  // "MIIB" passes.
  for (size_t at = text.find("-----BEGIN "); at != std::string_view::npos; at = text.find("-----BEGIN ", at + 1)) {
    const size_t labelAt = at + 11, labelEnd = text.find("-----", labelAt);
    if (labelEnd == std::string_view::npos) return false;
    const std::string end = "-----END " + std::string(text.substr(labelAt, labelEnd - labelAt)) + "-----";
    if (text.find(end, labelEnd + 5) != std::string_view::npos) return true;
  }
  return false;
}

std::string Quoted(std::string_view s) { return utils::Quote(s); }

}  // namespace

// An unknown name is returned trimmed and in lower case instead of failing: "udp6" stays "udp6",
// and validation later refuses it and quotes it.
std::string normalizeProto(std::string_view proto) {
  std::string p = Cased(proto, false);
  if (p.empty() || p == "udp" || p == "udp4") return "udp";
  if (p == "tcp" || p == "tcp4" || p == "tcp-client" || p == "tcp4-client") return "tcp";
  return p;
}

// An empty name selects the default, and "aes-cbc" without a key size becomes "AES-128-CBC". Other
// names are only trimmed and put in upper case.
std::string normalizeCipher(std::string_view cipher) {
  std::string c = Cased(cipher, true);
  if (c.empty()) return "AES-128-GCM";
  if (c == "AES-CBC") return "AES-128-CBC";
  return c;
}

std::string normalizeCompLZO(std::string_view comp) {
  std::string c = Cased(comp, false);
  if (c == "yes" || c == "adaptive") return "yes";
  return c;
}

bool IsSupportedCipher(std::string_view cipher) {
  return std::find(kCiphers.begin(), kCiphers.end(), cipher) != kCiphers.end();
}

// Any name not listed falls through to 16, unknown ones included, so the result means something
// only for a cipher that IsSupportedCipher accepts.
size_t CipherKeyLength(std::string_view c) {
  if (c == "AES-256-GCM" || c == "AES-256-CBC" || c == "CHACHA20-POLY1305") return 32;
  if (c == "AES-192-GCM" || c == "AES-192-CBC") return 24;
  return 16;
}

Result<void> ClientConfig::Prepare() {
  RemoteHost = std::string(utils::TrimSpace(RemoteHost));
  Proto = normalizeProto(Proto);
  // The default is filled in before trimming, so only a truly empty Dev becomes "tun". A Dev of
  // two spaces is trimmed to nothing afterwards and is refused by validation.
  if (Dev.empty()) Dev = "tun";
  Dev = Cased(Dev, false);
  Cipher = normalizeCipher(Cipher);
  Auth = normalizeAuth(Auth);
  CompLZO = normalizeCompLZO(CompLZO);
  // Validation runs before decoding and leaves at most one of the three control keys set, so at
  // most one block below does any work. On failure the fields normalised so far keep their new
  // values.
  if (auto v = ValidateInstallScriptSubset(); !v) return v;
  if (!Blank(TLSAuth)) {
    auto k = DecodeStaticKey(TLSAuth);
    if (!k) return Failf("parse tls-auth key: {}", k.error());
    TLSAuthKey = std::move(*k);
  }
  if (!Blank(TLSCrypt)) {
    auto k = DecodeStaticKey(TLSCrypt);
    if (!k) return Failf("parse tls-crypt key: {}", k.error());
    TLSCryptKey = std::move(*k);
  }
  if (!Blank(TLSCryptV2)) {
    auto k = DecodeTLSCryptV2ClientKey(TLSCryptV2);
    if (!k) return Failf("parse tls-crypt-v2 client key: {}", k.error());
    TLSCryptV2Key = std::move(k->key);
    TLSCryptV2WrappedKey = std::move(k->wrapped);
  }
  return {};
}

Result<void> ClientConfig::ValidateInstallScriptSubset() const {
  if (RemoteHost.empty() || RemotePort == 0) return Fail(Error("openvpn config requires remote host and port"));
  if (Dev != "tun") return Failf("unsupported openvpn dev {}: only dev tun is supported", Quoted(Dev));
  if (Proto != "udp" && Proto != "tcp")
    return Failf("unsupported openvpn proto {}: only udp and tcp are supported", Quoted(Proto));
  if (!IsSupportedCipher(Cipher))
    return Failf("unsupported openvpn cipher {}: only {}, {}, {}, {}, {}, {} and {} are supported", Quoted(Cipher),
                 kCiphers[0], kCiphers[1], kCiphers[2], kCiphers[3], kCiphers[4], kCiphers[5], kCiphers[6]);
  if (std::find(kDigests.begin(), kDigests.end(), Auth) == kDigests.end())
    return Failf("unsupported openvpn auth {}: only {}, {}, {}, {} and {} are supported", Quoted(Auth), kDigests[0],
                 kDigests[1], kDigests[2], kDigests[3], kDigests[4]);
  // KeyDirection is compared as given, without trimming, so " 1" is refused.
  if (!KeyDirection.empty() && KeyDirection != "0" && KeyDirection != "1")
    return Failf("unsupported openvpn key-direction {}: only '1' and '0' are supported", Quoted(KeyDirection));
  if (!Blank(TLSAuth) && !Blank(TLSCrypt)) return Fail(Error("openvpn tls-auth and tls-crypt are mutually exclusive"));
  if (!Blank(TLSCryptV2) && (!Blank(TLSAuth) || !Blank(TLSCrypt)))
    return Fail(Error("openvpn tls-crypt-v2 is mutually exclusive with tls-auth and tls-crypt"));
  if (Blank(CA)) return Failf("openvpn config requires inline <{}> block", "ca");
  if (!HasPEMBlock(CA)) return Fail(Error("inline <ca> block is not PEM"));
  // Setting either Cert or Key demands both, even when a Username is present. The username is
  // required only when neither is set.
  if (!Blank(Cert) || !Blank(Key)) {
    if (Blank(Cert) || Blank(Key))
      return Fail(Error("openvpn cert and key must both be set when using client certificate auth"));
    if (!HasPEMBlock(Cert)) return Fail(Error("inline <cert> block is not PEM"));
    if (!HasPEMBlock(Key)) return Fail(Error("inline <key> block is not PEM"));
  } else if (Blank(Username)) {
    return Fail(Error("openvpn requires either cert+key or username (auth-user-pass)"));
  }
  if (PingInterval.count() < 0) return Fail(Error("openvpn ping interval must be positive"));
  if (PingRestart.count() < 0) return Fail(Error("openvpn ping restart must be positive"));
  if (TransitionWindow.count() < 0) return Fail(Error("openvpn transition window must be non-negative"));
  return {};
}

Result<std::string> ClientConfig::NegotiateCipher(const std::vector<std::string>& server,
                                                  std::string_view pushed) const {
  // A server that offers nothing leaves the configured cipher in force.
  if (server.empty() && pushed.empty()) return Cipher;
  // With a client list, the order of the server's list decides: client "AES-256-GCM, AES-128-GCM"
  // against server "AES-128-GCM, AES-256-GCM" gives AES-128-GCM. The pushed cipher counts only
  // when the server sent no list.
  if (!DataCiphers.empty()) {
    std::vector<std::string> candidates = server.empty() ? std::vector<std::string>{std::string(pushed)} : server;
    for (const auto& c : candidates) {
      const auto n = normalizeCipher(c);
      for (const auto& d : DataCiphers)
        if (normalizeCipher(d) == n) return n;
    }
    if (!FallbackCipher.empty()) return normalizeCipher(FallbackCipher);
    return Failf("no common data cipher between client [{}] and server [{}]", fmt::join(DataCiphers, " "),
                 fmt::join(candidates, " "));
  }
  // Without a client list the pushed cipher is looked at before the server's list. A push equal to
  // the configured cipher is taken at once; otherwise a fallback, if set, goes ahead of the pushed
  // name.
  if (!pushed.empty()) {
    const auto n = normalizeCipher(pushed);
    if (n == Cipher) return n;
    if (!FallbackCipher.empty()) return normalizeCipher(FallbackCipher);
    if (IsSupportedCipher(n)) return n;
    return Failf("server pushed unsupported cipher {}", Quoted(pushed));
  }
  for (const auto& s : server) {
    const auto n = normalizeCipher(s);
    if (IsSupportedCipher(n)) return FallbackCipher.empty() ? n : normalizeCipher(FallbackCipher);
  }
  return Cipher;
}

size_t ClientConfig::DataCipherKeyLength() const { return CipherKeyLength(Cipher); }

std::string ClientConfig::RemoteAddress() const {
  const auto port = std::to_string(RemotePort);
  // A host name or IPv4 address has no colon, so a colon marks an IPv6 address, whose own colons
  // would otherwise run into the port.
  if (RemoteHost.find(':') != std::string::npos) return "[" + RemoteHost + "]:" + port;
  return RemoteHost + ":" + port;
}

std::chrono::nanoseconds ClientConfig::Window() const {
  // The flag tells an explicit zero from a field left unset: zero with the flag stays zero, zero
  // without it becomes 3600 seconds.
  if (TransitionWindowSet || TransitionWindow.count() > 0) return TransitionWindow;
  return std::chrono::seconds(3600);
}

}  // namespace zelk::transport::openvpn
