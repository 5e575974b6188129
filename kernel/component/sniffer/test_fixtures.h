// Test support: real ClientHellos from OpenSSL, hand-built ones with chosen extensions, TLS
// record framing, and QUIC client Initials protected the RFC 9001 way around given frames.
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/api/tunnel.h"
#include "kernel/component/sniffer/errors.h"
#include "kernel/component/sniffer/quic_initial.h"

namespace zelk::sniffer::testing {

using Bytes = std::vector<std::byte>;

inline std::span<const std::byte> AsBytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

inline void Put8(Bytes& b, uint64_t v) { b.push_back(static_cast<std::byte>(v)); }
inline void Put16(Bytes& b, uint64_t v) { Put8(b, v >> 8), Put8(b, v); }
inline void Put24(Bytes& b, uint64_t v) { Put8(b, v >> 16), Put16(b, v); }
inline void Append(Bytes& b, std::span<const std::byte> more) { b.insert(b.end(), more.begin(), more.end()); }
inline void Append(Bytes& b, std::string_view more) { Append(b, AsBytes(more)); }

// "host:<name>", "need:<n>" or the error text.
inline std::string Outcome(const Result<std::string>& r) {
  if (r) return "host:" + *r;
  if (auto n = NeedAtLeastLength(r.error())) return "need:" + std::to_string(*n);
  return r.error().Message();
}

inline Bytes FromHex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::byte>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The first flight of a real OpenSSL client (TLS records) for the server name; empty name: none.
inline Bytes OpenSSLClientHello(const std::string& serverName) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl.get(), in, out);
  if (!serverName.empty()) SSL_set_tlsext_host_name(ssl.get(), serverName.c_str());
  SSL_set_connect_state(ssl.get());
  (void)SSL_do_handshake(ssl.get());  // wants to read the server's answer
  char* data = nullptr;
  long n = BIO_get_mem_data(out, &data);
  Bytes b(static_cast<size_t>(n));
  std::memcpy(b.data(), data, b.size());
  return b;
}

// A ClientHello handshake message (type, length, body) with the given extensions in order,
// each (type, data).
struct Extension {
  uint16_t type;
  Bytes data;
};
inline Extension ServerName(std::string_view name, uint8_t nameType = 0) {
  Bytes entry;
  Put8(entry, nameType);
  Put16(entry, name.size());
  Append(entry, name);
  Bytes data;
  Put16(data, entry.size());
  Append(data, entry);
  return {0, data};
}
inline Extension Padding(size_t n) { return {21, Bytes(n)}; }

inline Bytes HandshakeHello(const std::vector<Extension>& extensions, size_t sessionIdLen = 32) {
  Bytes body;
  Put16(body, 0x0303);
  body.resize(body.size() + 32, std::byte{0x11});  // random
  Put8(body, sessionIdLen);
  body.resize(body.size() + sessionIdLen, std::byte{0x22});
  Put16(body, 4);
  Put16(body, 0x1301), Put16(body, 0x1302);
  Put8(body, 1), Put8(body, 0);  // null compression
  if (!extensions.empty()) {
    Bytes ext;
    for (const auto& e : extensions) {
      Put16(ext, e.type);
      Put16(ext, e.data.size());
      Append(ext, e.data);
    }
    Put16(body, ext.size());
    Append(body, ext);
  }
  Bytes msg;
  Put8(msg, 1);
  Put24(msg, body.size());
  Append(msg, body);
  return msg;
}

// The handshake bytes framed as handshake records of at most the given fragment sizes (the
// last size repeats).
inline Bytes Records(std::span<const std::byte> handshake, std::vector<size_t> sizes = {16384}) {
  Bytes out;
  size_t pos = 0;
  for (size_t i = 0; pos < handshake.size(); ++i) {
    size_t n = std::min(sizes[std::min(i, sizes.size() - 1)], handshake.size() - pos);
    Put8(out, 22), Put16(out, 0x0301), Put16(out, n);
    Append(out, handshake.subspan(pos, n));
    pos += n;
  }
  return out;
}

// The handshake messages inside TLS records (the records' payloads joined).
inline Bytes Unrecord(std::span<const std::byte> records) {
  Bytes out;
  for (size_t pos = 0; pos + 5 <= records.size();) {
    size_t n = std::to_integer<size_t>(records[pos + 3]) << 8 | std::to_integer<size_t>(records[pos + 4]);
    Append(out, records.subspan(pos + 5, n));
    pos += 5 + n;
  }
  return out;
}

inline void PutVarint(Bytes& b, uint64_t v) {
  if (v < 64) return Put8(b, v);
  if (v < 16384) return Put16(b, v | 0x4000);
  Put8(b, 0x80 | v >> 24), Put24(b, v & 0xffffff);
}

inline Bytes CryptoFrame(uint64_t offset, std::span<const std::byte> data) {
  Bytes f;
  Put8(f, 0x06);
  PutVarint(f, offset);
  PutVarint(f, data.size());
  Append(f, data);
  return f;
}

// AES-128-ECB of one block: the header protection mask (RFC 9001 section 5.4.3).
inline Bytes HeaderMask(std::span<const uint8_t> hp, std::span<const std::byte> sample) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  Bytes mask(32);
  int n = 0;
  EVP_EncryptInit_ex(c, EVP_aes_128_ecb(), nullptr, hp.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(c, 0);
  EVP_EncryptUpdate(c, reinterpret_cast<uint8_t*>(mask.data()), &n, reinterpret_cast<const uint8_t*>(sample.data()),
                    16);
  EVP_CIPHER_CTX_free(c);
  mask.resize(16);
  return mask;
}

// A protected client Initial (long header, 4-byte packet number) carrying the frames, padded
// with PADDING frames to at least minPayload bytes of plaintext.
struct InitialParams {
  uint32_t version = 1;
  Bytes destConnID = FromHex("8394c8f03e515708");
  Bytes srcConnID;
  Bytes token;
  uint64_t packetNumber = 0;
  size_t minPayload = 0;
  uint8_t type = 0xff;  // long-header type bits; 0xff: the version's Initial type
};

inline Bytes ProtectInitial(const InitialParams& params, Bytes payload) {
  const QuicVersion* v = FindQuicVersion(params.version);
  auto labels = DeriveClientInitial(*v, params.destConnID);
  if (payload.size() < params.minPayload) payload.resize(params.minPayload);
  if (payload.size() < 20) payload.resize(20);  // room for the sample
  const uint8_t type = params.type == 0xff ? v->typeInitial : params.type;
  Bytes h;
  Put8(h, 0xc0 | type << 4 | 3);
  Put16(h, params.version >> 16), Put16(h, params.version & 0xffff);
  Put8(h, params.destConnID.size());
  Append(h, params.destConnID);
  Put8(h, params.srcConnID.size());
  Append(h, params.srcConnID);
  if (type == v->typeInitial) {
    PutVarint(h, params.token.size());
    Append(h, params.token);
  }
  Put16(h, (4 + payload.size() + 16) | 0x4000);
  const size_t pnOffset = h.size();
  Put16(h, params.packetNumber >> 16), Put16(h, params.packetNumber & 0xffff);

  std::array<uint8_t, 12> nonce = labels->iv;
  for (int i = 0; i < 8; ++i) nonce[4 + i] ^= static_cast<uint8_t>(params.packetNumber >> (56 - 8 * i));
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  Bytes sealed(payload.size() + 16);
  int n = 0;
  EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
  EVP_EncryptInit_ex(c, nullptr, nullptr, labels->key.data(), nonce.data());
  EVP_EncryptUpdate(c, nullptr, &n, reinterpret_cast<const uint8_t*>(h.data()), static_cast<int>(h.size()));
  EVP_EncryptUpdate(c, reinterpret_cast<uint8_t*>(sealed.data()), &n, reinterpret_cast<const uint8_t*>(payload.data()),
                    static_cast<int>(payload.size()));
  EVP_EncryptFinal_ex(c, nullptr, &n);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + payload.size());
  EVP_CIPHER_CTX_free(c);

  Bytes packet = h;
  Append(packet, sealed);
  Bytes mask = HeaderMask(labels->hp, std::span(packet).subspan(pnOffset + 4, 16));
  packet[0] ^= mask[0] & std::byte{0x0f};
  for (int i = 0; i < 4; ++i) packet[pnOffset + i] ^= mask[1 + i];
  return packet;
}

// One client datagram with its payload.
class Datagram final : public api::UDPPacket {
 public:
  explicit Datagram(Bytes b) : data_(std::move(b)) {}
  std::span<const std::byte> Data() const override { return data_; }
  void Drop() override {}
  netio::Addr LocalAddr() const override { return netio::Addr::FromIP("udp", netio::IPAddr(), 1); }
  netio::Task<Result<size_t>> WriteBack(std::span<const std::byte> b, netio::Addr) override { co_return b.size(); }

 private:
  Bytes data_;
};

}  // namespace zelk::sniffer::testing
