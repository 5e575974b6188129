/*
 * Builds and reads OpenVPN key method 2 records and turns the random values of both sides into
 * data-channel keys. A client record is drawn and marshalled, the server's answer is parsed, and
 * the two sets of randoms together go to DeriveClientKeyMaterial, whose result DataChannel::New
 * takes. Parsing keeps errors that further bytes could cure apart from final ones, so a record can
 * be read as it arrives in pieces. Two more functions write the options and peer-info texts in the
 * form the record carries.
 */
#include "kernel/transport/openvpn/key_method.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include "kernel/component/tls/engine/crypto.h"
#include "kernel/transport/openvpn/config.h"

namespace zelk::transport::openvpn {
namespace {

// The 16-bit length counts the closing NUL, so "ab" becomes 00 03 61 62 00. An empty string is a
// zero length with no NUL.
void PutString(Bytes& out, std::string_view s) {
  if (s.empty()) {
    out.push_back(0);
    out.push_back(0);
    return;
  }
  // With its NUL the longest string is 65535 bytes, the most the length field can hold; longer
  // text is cut.
  if (s.size() > 65534) s = s.substr(0, 65534);
  const size_t n = s.size() + 1;
  out.push_back(static_cast<uint8_t>(n >> 8));
  out.push_back(static_cast<uint8_t>(n));
  out.insert(out.end(), s.begin(), s.end());
  out.push_back(0);
}

// Returns the text and the offset just behind it. One closing NUL is dropped if present, but its
// absence is no error.
Result<std::pair<std::string, size_t>> ReadString(std::span<const uint8_t> b, size_t at) {
  if (b.size() < at + 2) return Fail(ErrStringTruncated());
  const size_t n = size_t{b[at]} << 8 | b[at + 1];
  if (n == 0) return std::pair{std::string(), at + 2};
  // The first check has shown that at + 2 is within the buffer, so this subtraction cannot wrap.
  if (b.size() - at - 2 < n) return Fail(ErrStringTruncated());
  size_t len = n;
  if (b[at + 2 + n - 1] == 0) --len;
  return std::pair{std::string(reinterpret_cast<const char*>(b.data() + at + 2), len), at + 2 + n};
}

// A server may leave out the trailing strings and go straight on to a control message. Read as a
// length, the "PU" of PUSH_REPLY is 0x5055 = 20565, which looks truncated; the field is then taken
// as empty and the offset stays put, leaving the message for whoever reads on.
Result<std::pair<std::string, size_t>> ReadTrailing(std::span<const uint8_t> b, size_t at) {
  auto r = ReadString(b, at);
  if (!r && r.error() == ErrStringTruncated() && looksLikeFollowingTLSControl(b.subspan(std::min(at, b.size()))))
    return std::pair{std::string(), at};
  return r;
}

}  // namespace

Error ErrKM2TooShort() { return Error("key method 2 packet too short"); }
Error ErrStringTruncated() { return Error("openvpn string truncated"); }

// Searches the causes recursively, so an error wrapped around one of the two still counts as a
// call for more input.
bool NeedsMoreKM2Bytes(const Error& e) {
  if (e == ErrKM2TooShort() || e == ErrStringTruncated()) return true;
  for (const auto& c : e.Causes())
    if (c && NeedsMoreKM2Bytes(*c)) return true;
  return false;
}

Result<KeyMethod2Record> NewClientKeyMethod2Record(std::string options, std::string peerInfo, std::string user,
                                                   std::string pass) {
  KeyMethod2Record r;
  auto& c = r.Sources.Client;
  if (RAND_bytes(c.PreMaster.data(), 48) != 1 || RAND_bytes(c.Random1.data(), 32) != 1 ||
      RAND_bytes(c.Random2.data(), 32) != 1)
    return Fail(Error("crypto/rand: random source failed"));
  r.Options = std::move(options);
  r.PeerInfo = std::move(peerInfo);
  r.Username = std::move(user);
  r.Password = std::move(pass);
  return r;
}

// Writes four zero bytes, the method number 2, the secrets and then the strings. The server form
// has no pre-master, so its strings start at offset 69 where these start at 117.
Bytes KeyMethod2Record::MarshalClient() const {
  Bytes out(5, 0);
  out[4] = 2;
  const auto& c = Sources.Client;
  out.insert(out.end(), c.PreMaster.begin(), c.PreMaster.end());
  out.insert(out.end(), c.Random1.begin(), c.Random1.end());
  out.insert(out.end(), c.Random2.begin(), c.Random2.end());
  PutString(out, Options);
  PutString(out, Username);
  PutString(out, Password);
  PutString(out, PeerInfo);
  return out;
}

Result<std::pair<KeyMethod2Record, size_t>> ParseServerKeyMethod2RecordConsumed(std::span<const uint8_t> b) {
  // 69 is the 5-byte prefix and two 32-byte randoms. Being short is curable by more data, unlike
  // the prefix and method errors below.
  if (b.size() < 69) return Fail(ErrKM2TooShort());
  if (b[0] || b[1] || b[2] || b[3]) return Fail(Error("invalid key method 2 prefix"));
  if ((b[4] & 0x0f) != 2) return Failf("unsupported key method {}", b[4]);
  KeyMethod2Record r;
  std::copy(b.begin() + 5, b.begin() + 37, r.Sources.Server.Random1.begin());
  std::copy(b.begin() + 37, b.begin() + 69, r.Sources.Server.Random2.begin());
  auto opts = ReadString(b, 69);
  if (!opts) return Failf("read options: {}", opts.error());
  r.Options = std::move(opts->first);
  size_t at = opts->second;
  // Unlike the options, these three may be missing. The final offset marks the end of the record,
  // and bytes after it belong to the next message.
  for (std::string* field : {&r.Username, &r.Password, &r.PeerInfo}) {
    auto s = ReadTrailing(b, at);
    if (!s) return Fail(std::move(s.error()));
    *field = std::move(s->first);
    at = s->second;
  }
  return std::pair{std::move(r), at};
}

// Stricter than the parser, as all four strings must be present: with all of them empty the record
// is 69 + 4 * 2 = 77 bytes. A malformed prefix gives the same answer as an incomplete record.
std::pair<bool, size_t> RecordComplete(std::span<const uint8_t> b) {
  if (b.size() < 71 || b[0] || b[1] || b[2] || b[3] || (b[4] & 0x0f) != 2) return {false, 0};
  size_t pos = 69;
  for (int i = 0; i < 4; ++i) {
    if (b.size() < pos + 2) return {false, 0};
    const size_t n = size_t{b[pos]} << 8 | b[pos + 1];
    if (b.size() < pos + 2 + n) return {false, 0};
    pos += 2 + n;
  }
  return {true, pos};
}

// Skips leading zero bytes, then wants a complete keyword: a buffer ending in "PUSH_RE" does not
// match, nor does one of zeros only.
bool looksLikeFollowingTLSControl(std::span<const uint8_t> b) {
  size_t i = 0;
  while (i < b.size() && b[i] == 0) ++i;
  if (i == b.size()) return false;
  const std::string_view rest(reinterpret_cast<const char*>(b.data() + i), b.size() - i);
  for (std::string_view k : {"PUSH_REPLY", "AUTH_FAILED", "PUSH_REQUEST", "AUTH_PENDING", "INFO_PRE", "INFO", "RESTART",
                             "HALT", "EXIT", "CR_RESPONSE"})
    if (rest.starts_with(k)) return true;
  return false;
}

std::string InstallScriptOptionsString(std::string_view proto, std::string_view cipher, std::string_view auth,
                                       std::string_view compLZO) {
  const bool lzo = compLZO == "yes";
  const bool big = cipher == "AES-256-GCM" || cipher == "AES-256-CBC" || cipher == "CHACHA20-POLY1305";
  return fmt::format(
      "V4,dev-type tun,link-mtu {},tun-mtu 1500,proto {},{}cipher {},auth {},keysize {},key-method 2,tls-client",
      lzo ? "1544" : "1550", proto == "tcp" ? "TCPv4_CLIENT" : "UDPv4", lzo ? "comp-lzo," : "", cipher, auth,
      big ? "256" : "128");
}

std::string InstallScriptPeerInfo(std::string_view cipher, const std::vector<std::string>& dataCiphers,
                                  std::string_view compLZO, const std::map<std::string, std::string>& peerInfo) {
  const bool lzo = compLZO == "yes";
  const auto ver = peerInfo.find("IV_VER");
  std::string ciphers;
  for (const auto& c : dataCiphers) ciphers += (ciphers.empty() ? "" : ":") + normalizeCipher(c);
  // Without a list, the single cipher is announced as given, not normalised.
  if (dataCiphers.empty()) ciphers = std::string(cipher);
  std::string out =
      fmt::format("IV_VER={}\nIV_PROTO={}\n{}IV_CIPHERS={}\n", ver != peerInfo.end() ? ver->second : "pardus-openvpn",
                  22, lzo ? "IV_LZO=1\n" : "", ciphers);
  for (const auto& [k, v] : peerInfo) {  // std::map: ascending byte order
    // These keys are already written above, so passing them on would repeat them. Of the caller's
    // values only IV_VER has been honoured there; IV_LZO passes through when compression is off.
    if (k == "IV_VER" || k == "IV_PROTO" || k == "IV_CIPHERS" || (lzo && k == "IV_LZO")) continue;
    out += k + "=" + v + "\n";
  }
  return out;
}

// TLS 1.0's PRF: MD5 and SHA-1 over the two halves of the secret, which is TLS 1.2's
// construction over the combined MD5-SHA1 digest.
Bytes openvpnPRF(std::span<const uint8_t> secret, std::string_view label,
                 std::vector<std::span<const uint8_t>> seedParts, size_t n) {
  Bytes seed;
  for (auto p : seedParts) seed.insert(seed.end(), p.begin(), p.end());
  auto out = tls::Prf12(EVP_md5_sha1(), secret, label, seed, n);
  return Bytes(out.View().begin(), out.View().end());
}

Result<KeyMaterial> DeriveClientKeyMaterial(const KeySource2& src, const SessionID& client, const SessionID& server,
                                            size_t L) {
  // Works in two stages: the pre-master and both Random1 values give a 48-byte master, which with
  // both Random2 values and the session ids gives 256 bytes. Client parts come before server parts
  // in each seed, and the peer must use the same order to reach the same keys.
  if (L != 16 && L != 24 && L != 32) return Failf("unsupported data cipher key length {}", L);
  const Bytes master =
      openvpnPRF(src.Client.PreMaster, "OpenVPN master secret", {src.Client.Random1, src.Server.Random1}, 48);
  const Bytes block =
      openvpnPRF(master, "OpenVPN key expansion", {src.Client.Random2, src.Server.Random2, client, server}, 256);
  KeyMaterial k;
  // The block is four 64-byte slots: send cipher, send HMAC, receive cipher, receive HMAC. With L
  // = 16 the cipher keys are bytes 0 to 15 and 128 to 143, and the rest of their slots is unused.
  // HMAC keys keep all 64 bytes, and DataChannel::New takes what its mode needs.
  k.SendCipherKey.assign(block.begin(), block.begin() + static_cast<long>(L));
  k.SendHMACKey.assign(block.begin() + 64, block.begin() + 128);
  k.RecvCipherKey.assign(block.begin() + 128, block.begin() + 128 + static_cast<long>(L));
  k.RecvHMACKey.assign(block.begin() + 192, block.end());
  return k;
}

}  // namespace zelk::transport::openvpn
