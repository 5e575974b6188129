// The stream-cipher connection: per direction an IV, then every byte XORed with the key
// stream of that IV. The write IV can be asked for before any data moves (the ShadowsocksR
// protocols mix it into their framing); it goes out with the first write.
#pragma once

#include <array>
#include <vector>

#include "kernel/common/net/wrapped.h"
#include "kernel/transport/shadowsocks/shadowstream/cipher.h"

namespace zelk::shadowstream {

inline constexpr size_t kWorkBufferSize = 2048;

class Writer {
 public:
  Writer(netio::ConnPtr w, KeyStreamPtr ks) : w_(std::move(w)), ks_(std::move(ks)) {}
  // Pieces of at most 2,048 bytes, each XORed into the work buffer and sent with one write.
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p);
  netio::Task<Result<int64_t>> ReadFrom(netio::Conn& src);

 private:
  netio::ConnPtr w_;
  KeyStreamPtr ks_;
  std::array<std::byte, kWorkBufferSize> buf_;
};

class Reader {
 public:
  Reader(netio::ConnPtr r, KeyStreamPtr ks) : r_(std::move(r)), ks_(std::move(ks)) {}
  // One inner read, decrypted in place in p.
  netio::Task<Result<size_t>> Read(std::span<std::byte> p);
  netio::Task<Result<int64_t>> WriteTo(netio::Conn& dst);

 private:
  netio::ConnPtr r_;
  KeyStreamPtr ks_;
  std::array<std::byte, kWorkBufferSize> buf_;
};

class Conn final : public net::WrappedConn {
 public:
  Conn(netio::ConnPtr conn, CipherPtr cipher) : WrappedConn(std::move(conn)), cipher_(std::move(cipher)) {}

  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override;
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override;
  netio::Task<Result<int64_t>> ReadFrom(netio::Conn& src);
  netio::Task<Result<int64_t>> WriteTo(netio::Conn& dst);
  // The IV this side sends (drawn now, sent with the first write); the same on every call.
  Result<std::vector<std::byte>> ObtainWriteIV();
  // The peer's IV, read from the stream on the first call.
  netio::Task<Result<std::vector<std::byte>>> ObtainReadIV();

  bool NeedHandshake() const override { return w_ == nullptr; }
  const Cipher& cipher() const { return *cipher_; }

 private:
  netio::Task<Result<void>> InitReader();
  netio::Task<Result<void>> InitWriter();

  CipherPtr cipher_;
  std::unique_ptr<Reader> r_;
  std::unique_ptr<Writer> w_;
  std::vector<std::byte> read_iv_, write_iv_;
};

std::shared_ptr<Conn> NewConn(netio::ConnPtr conn, CipherPtr cipher);

}  // namespace zelk::shadowstream
