/*
 * Builds and parses the headers that open a VMess request and its response. A sender lays out the
 * plain command with EncodeCommand and then encrypts it in the AEAD or the legacy form. A reader
 * of the AEAD form goes through the auth id, the sealed length and the sealed command in that
 * order, since each step tells it how to take the next, and ends in DecodeCommand. Response keys
 * are derived from the body key and IV inside the request, so both ends have them without another
 * exchange. Nothing is kept between calls.
 */
#include "kernel/transport/vmess/codec/header.h"

#include <cstring>

namespace zelk::vmess::codec {
namespace {

constexpr std::string_view kCmdKeySalt = "c48619fe-8f02-49e0-b9e9-edf763e17e21";
constexpr std::string_view kAlterIDSalt = "16167dc8-16b6-4e6d-b8bb-65dd68113a81";

Bytes Str(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }
Bytes IdBytes(const utils::UUID& id) { return std::as_bytes(std::span(id.Bytes())); }

Error HeaderError(std::string_view what) { return Error("vmess: " + std::string(what)); }

// Depends on the user's key alone, so an auth id can be tried against a user before anything else
// of the header is known.
Key16 AuthIDKey(const Key16& cmd_key) { return KDF16(cmd_key, {"AES Auth ID Encryption"}); }

struct HeaderKeys {
  Key16 key;
  std::array<std::byte, 12> nonce;
};

// Mixing the auth id and the nonce into the path gives each header its own keys. They are raw
// bytes that may include zeros, so the views carry explicit lengths. The first 12 of the 32
// derived bytes serve as the GCM nonce.
HeaderKeys AEADKeys(const Key16& cmd_key, std::string_view key_salt, std::string_view iv_salt, const std::byte auth[16],
                    const std::byte nonce[8]) {
  std::string_view a(reinterpret_cast<const char*>(auth), 16);
  std::string_view n(reinterpret_cast<const char*>(nonce), 8);
  HeaderKeys k;
  k.key = KDF16(cmd_key, {key_salt, a, n});
  auto iv = KDF(cmd_key, {iv_salt, a, n});
  std::memcpy(k.nonce.data(), iv.data(), 12);
  return k;
}

// Needs no auth id or nonce in the path, because the response keys already come from one request's
// body key and IV.
HeaderKeys ResponseHeaderKeys(const ResponseKeys& r, std::string_view key_salt, std::string_view iv_salt) {
  HeaderKeys k;
  k.key = KDF16(r.key, {key_salt});
  auto iv = KDF(r.iv, {iv_salt});
  std::memcpy(k.nonce.data(), iv.data(), 12);
  return k;
}

// A domain name has one length byte in front. The result must agree with what EncodeCommand writes
// for the same address, or the buffer would have the wrong size.
size_t AddrLen(const netio::Addr& a) {
  if (a.ip) return a.ip->is_v4() ? 4 : 16;
  return 1 + a.fqdn.size();
}

}  // namespace

User NewUser(const utils::UUID& id, int alter_ids) {
  User u{id, Md5({IdBytes(id), Str(kCmdKeySalt)}), {}};
  utils::UUID prev = id;
  for (int i = 0; i < alter_ids; ++i) {
    // Each alter id is MD5 of the one before and a salt, rehashed until it differs.
    std::array<uint8_t, 16> next;
    Key16 h = Md5({IdBytes(prev), Str(kAlterIDSalt)});
    for (;;) {
      std::memcpy(next.data(), h.data(), 16);
      // Compares with the previous id, so two neighbours in the chain are never equal.
      if (utils::UUID(next) != prev) break;
      h = Md5({Bytes(h), Str(kAlterIDSalt)});
    }
    prev = utils::UUID(next);
    u.alter_ids.push_back(prev);
  }
  return u;
}

std::vector<std::byte> EncodeCommand(const RequestHeader& h, size_t padding) {
  bool mux = h.command == CommandMux;
  // The fixed part is 38 bytes. An IPv4 destination with 11 bytes of padding gives 38 + 2 + 1 + 4
  // + 11 + 4 = 60, the last 4 being the checksum. Padding shares a byte with the security type and
  // has only the upper four bits, so it must be 0 to 15.
  size_t n = 1 + 16 + 16 + 1 + 1 + 1 + 1 + 1 + (mux ? 0 : 2 + 1 + AddrLen(h.dst)) + padding + 4;
  std::vector<std::byte> b(n);
  std::byte* p = b.data();
  *p++ = std::byte{1};
  std::memcpy(p, h.body_iv.data(), 16);
  p += 16;
  std::memcpy(p, h.body_key.data(), 16);
  p += 16;
  *p++ = std::byte(h.response_auth);
  *p++ = std::byte(h.option);
  *p++ = std::byte(uint8_t(padding << 4) | uint8_t(h.security));
  *p++ = std::byte{0};
  *p++ = std::byte(h.command);
  if (!mux) {
    PutU16(p, h.dst.port);
    p += 2;
    if (h.dst.ip && h.dst.ip->is_v4()) {
      *p++ = std::byte(AtypIPv4);
      auto a = h.dst.ip->to_v4().to_bytes();
      std::memcpy(p, a.data(), 4);
      p += 4;
    } else if (h.dst.ip) {
      *p++ = std::byte(AtypIPv6);
      auto a = h.dst.ip->to_v6().to_bytes();
      std::memcpy(p, a.data(), 16);
      p += 16;
    } else {
      *p++ = std::byte(AtypDomain);
      *p++ = std::byte(h.dst.fqdn.size());
      std::memcpy(p, h.dst.fqdn.data(), h.dst.fqdn.size());
      p += h.dst.fqdn.size();
    }
  }
  RandomBytes(std::span(p, padding));
  p += padding;
  // The checksum covers everything before it, the random padding included, so it has to be
  // computed last.
  PutU32(p, Fnv1a32(std::span(b.data(), size_t(p - b.data()))));
  return b;
}

// Finds the full length of a command from its first bytes, so that a stream reader knows how much
// more to fetch. The highest index read is 41, and the shortest command, multiplexing without
// padding, has 38 + 4 = 42 bytes, so asking for 42 never reads past the end of one.
std::optional<size_t> CommandLength(Bytes head) {
  if (head.size() < kCommandHead || head[0] != std::byte{1}) return std::nullopt;
  size_t padding = uint8_t(head[35]) >> 4;
  uint8_t cmd = uint8_t(head[37]);
  size_t fixed = 38;
  if (cmd == CommandMux) return fixed + padding + 4;
  if (cmd != CommandTCP && cmd != CommandUDP) return std::nullopt;
  size_t addr = 0;
  switch (uint8_t(head[40])) {
    case AtypIPv4:
      addr = 4;
      break;
    case AtypIPv6:
      addr = 16;
      break;
    case AtypDomain:
      // Counts the length byte as well: "example.org" takes 12 bytes here, and with 11 bytes of
      // padding the whole command is 38 + 3 + 12 + 11 + 4 = 68.
      addr = 1 + size_t(uint8_t(head[41]));
      break;
    default:
      return std::nullopt;
  }
  return fixed + 3 + addr + padding + 4;
}

Result<RequestHeader> DecodeCommand(Bytes b) {
  auto want = CommandLength(b);
  // The exact length is settled first; the reads at fixed offsets below rely on it to stay within
  // the buffer.
  if (!want || *want != b.size()) return Fail(HeaderError("invalid request header"));
  if (Fnv1a32(b.first(b.size() - 4)) != GetU32(b.data() + b.size() - 4))
    return Fail(HeaderError("invalid request header checksum"));
  RequestHeader h;
  std::memcpy(h.body_iv.data(), b.data() + 1, 16);
  std::memcpy(h.body_key.data(), b.data() + 17, 16);
  h.response_auth = uint8_t(b[33]);
  h.option = uint8_t(b[34]);
  uint8_t sec = uint8_t(b[35]) & 0x0F;
  // The low four bits hold the security type. Other values are refused before the cast, so the
  // enum never holds a number the body code does not expect from here.
  switch (sec) {
    case 1:
    case 3:
    case 4:
    case 5:
      h.security = Security(sec);
      break;
    default:
      return Fail(HeaderError("unknown security type: " + std::to_string(sec)));
  }
  h.command = uint8_t(b[37]);
  if (h.command != CommandMux) {
    uint16_t port = uint16_t(uint16_t(b[38]) << 8 | uint16_t(b[39]));
    const std::byte* a = b.data() + 41;
    std::string net = h.command == CommandUDP ? "udp" : "tcp";
    switch (uint8_t(b[40])) {
      case AtypIPv4: {
        boost::asio::ip::address_v4::bytes_type v4;
        std::memcpy(v4.data(), a, 4);
        h.dst = netio::Addr::FromIP(net, boost::asio::ip::address_v4(v4), port);
        break;
      }
      case AtypIPv6: {
        boost::asio::ip::address_v6::bytes_type v6;
        std::memcpy(v6.data(), a, 16);
        h.dst = netio::Addr::FromIP(net, boost::asio::ip::address_v6(v6), port);
        break;
      }
      // Only a domain can arrive here, since CommandLength has already refused unknown address
      // types. a[0] is the length and the name follows it.
      default:
        h.dst = netio::Addr::FromFqdn(net, std::string(reinterpret_cast<const char*>(a + 1), size_t(a[0])), port);
    }
  }
  return h;
}

// The output is a 16-byte auth id, the 2-byte length with its 16-byte tag, an 8-byte nonce, and
// the command with its tag.
std::vector<std::byte> SealAEADHeader(const Key16& cmd_key, Bytes command, int64_t now) {
  std::vector<std::byte> out(kAEADHeaderPrefix + command.size() + 16);
  std::byte plain[16];
  PutU64(plain, uint64_t(now));
  // The auth id block is 8 bytes of time, 4 random bytes and a CRC-32 of those 12. The random
  // bytes make headers of the same second differ.
  RandomBytes(std::span(plain + 8, 4));
  PutU32(plain + 12, Crc32(std::span(plain, 12)));
  std::byte* auth = out.data();
  AesEncryptBlock(AuthIDKey(cmd_key), plain, auth);
  std::byte* sealed_len = out.data() + 16;
  std::byte* nonce = out.data() + 34;
  // The nonce goes into both key derivations below, so it must be filled before them.
  RandomBytes(std::span(nonce, 8));
  PutU16(sealed_len, uint16_t(command.size()));
  auto lk = AEADKeys(cmd_key, "VMess Header AEAD Key_Length", "VMess Header AEAD Nonce_Length", auth, nonce);
  GcmSeal(lk.key, lk.nonce, std::span(auth, 16), std::span(sealed_len, 18));
  std::byte* body = out.data() + kAEADHeaderPrefix;
  std::memcpy(body, command.data(), command.size());
  // The command uses other salts than the length, so the two seals never share a key and nonce
  // pair by construction. Both take the auth id as additional data, which ties them to this
  // header.
  auto pk = AEADKeys(cmd_key, "VMess Header AEAD Key", "VMess Header AEAD Nonce", auth, nonce);
  GcmSeal(pk.key, pk.nonce, std::span(auth, 16), std::span(body, command.size() + 16));
  return out;
}

std::optional<int64_t> OpenAuthID(const Key16& cmd_key, const std::byte auth[16]) {
  std::byte plain[16];
  AesDecryptBlock(AuthIDKey(cmd_key), auth, plain);
  // The CRC is what tells the right key from a wrong one, as AES itself decrypts any block. The
  // time is only returned; whether it is recent is for the caller to decide.
  if (Crc32(std::span(plain, 12)) != GetU32(plain + 12)) return std::nullopt;
  return int64_t(GetU64(plain));
}

Result<size_t> OpenAEADLength(const Key16& cmd_key, const std::byte auth[16], const std::byte nonce[8],
                              std::span<std::byte> sealed_len) {
  auto lk = AEADKeys(cmd_key, "VMess Header AEAD Key_Length", "VMess Header AEAD Nonce_Length", auth, nonce);
  if (sealed_len.size() != 18 || !GcmOpen(lk.key, lk.nonce, std::span(auth, 16), sealed_len))
    return Fail(HeaderError("AEAD read failed"));
  // This is the length of the plain command. The caller must read 16 bytes more, for the tag. The
  // field was decrypted in place, so it cannot be opened a second time.
  return size_t(uint16_t(sealed_len[0]) << 8 | uint16_t(sealed_len[1]));
}

Result<void> OpenAEADCommand(const Key16& cmd_key, const std::byte auth[16], const std::byte nonce[8],
                             std::span<std::byte> sealed) {
  auto pk = AEADKeys(cmd_key, "VMess Header AEAD Key", "VMess Header AEAD Nonce", auth, nonce);
  // On success the command is the span without its last 16 bytes, ready for DecodeCommand.
  if (!GcmOpen(pk.key, pk.nonce, std::span(auth, 16), sealed)) return Fail(HeaderError("AEAD read failed"));
  return {};
}

// A reader cannot get the time back out of this hash; it has to compute the hash for candidate
// times and compare.
Key16 LegacyHash(const utils::UUID& id, int64_t timestamp) {
  std::byte ts[8];
  PutU64(ts, uint64_t(timestamp));
  return HmacMd5(IdBytes(id), std::span(ts, 8));
}

static Key16 TimestampIV(int64_t timestamp) {
  std::byte ts[8];
  PutU64(ts, uint64_t(timestamp));
  Bytes t(ts, 8);
  // The 8-byte time is hashed four times over, 32 bytes in all; both directions must build the IV
  // this way.
  return Md5({t, t, t, t});
}

// The id may be the main one or an alter id and affects only the leading hash; the encryption key
// is the user's cmd_key in both cases.
std::vector<std::byte> SealLegacyHeader(const User& user, const utils::UUID& id, Bytes command, int64_t timestamp) {
  std::vector<std::byte> out(16 + command.size());
  auto auth = LegacyHash(id, timestamp);
  std::memcpy(out.data(), auth.data(), 16);
  std::memcpy(out.data() + 16, command.data(), command.size());
  // Encryption starts after the hash, which stays readable because the reader needs it to find the
  // time, and the time to build the IV.
  CfbStream(user.cmd_key, TimestampIV(timestamp), true).Apply(std::span(out).subspan(16));
  return out;
}

// Returned as a stream because the command's length is itself encrypted: a reader decrypts the
// head, asks CommandLength, and continues with the rest on the same object.
CfbStream LegacyHeaderDecrypter(const Key16& cmd_key, int64_t timestamp) {
  return CfbStream(cmd_key, TimestampIV(timestamp), false);
}

// Both ends must pass the same aead value: it selects SHA-256 cut to 16 bytes or MD5, and the
// results do not match.
ResponseKeys ResponseKeysFor(const RequestHeader& h, bool aead) {
  ResponseKeys r;
  if (aead) {
    auto k = Sha256(h.body_key);
    auto i = Sha256(h.body_iv);
    std::memcpy(r.key.data(), k.data(), 16);
    std::memcpy(r.iv.data(), i.data(), 16);
  } else {
    r.key = Md5({Bytes(h.body_key)});
    r.iv = Md5({Bytes(h.body_iv)});
  }
  return r;
}

std::vector<std::byte> SealAEADResponse(const ResponseKeys& k, Bytes header) {
  // The length takes 2 bytes and a 16-byte tag, then come the header and its tag, so a 4-byte
  // header becomes 18 + 4 + 16 = 38 bytes.
  std::vector<std::byte> out(18 + header.size() + 16);
  PutU16(out.data(), uint16_t(header.size()));
  auto lk = ResponseHeaderKeys(k, "AEAD Resp Header Len Key", "AEAD Resp Header Len IV");
  GcmSeal(lk.key, lk.nonce, {}, std::span(out).first(18));
  std::memcpy(out.data() + 18, header.data(), header.size());
  auto pk = ResponseHeaderKeys(k, "AEAD Resp Header Key", "AEAD Resp Header IV");
  GcmSeal(pk.key, pk.nonce, {}, std::span(out).subspan(18));
  return out;
}

Result<size_t> OpenAEADResponseLength(const ResponseKeys& k, std::span<std::byte> sealed_len) {
  auto lk = ResponseHeaderKeys(k, "AEAD Resp Header Len Key", "AEAD Resp Header Len IV");
  // The size is tested first, so a span of another length fails without being changed. The
  // returned length leaves out the tag, so 16 bytes more must be read for OpenAEADResponse.
  if (sealed_len.size() != 18 || !GcmOpen(lk.key, lk.nonce, {}, sealed_len))
    return Fail(HeaderError("failed to decrypt response header length"));
  return size_t(uint16_t(sealed_len[0]) << 8 | uint16_t(sealed_len[1]));
}

Result<void> OpenAEADResponse(const ResponseKeys& k, std::span<std::byte> sealed) {
  auto pk = ResponseHeaderKeys(k, "AEAD Resp Header Key", "AEAD Resp Header IV");
  if (!GcmOpen(pk.key, pk.nonce, {}, sealed)) return Fail(HeaderError("failed to decrypt response header"));
  return {};
}

}  // namespace zelk::vmess::codec
