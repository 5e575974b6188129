// Shadowsocks ciphers chosen by method name: AEAD, stream, or none at all ("dummy"). A cipher
// is immutable and shared by every connection of the proxy or listener that picked it; it
// wraps each connection lazily (nothing moves until the first read or write).
#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "kernel/common/errors/error.h"
#include "kernel/common/net/packet/packet.h"
#include "kernel/common/netio/conn.h"

namespace zelk::shadowaead {
class Cipher;
}
namespace zelk::shadowstream {
class Cipher;
}
namespace zelk::shadow2022 {
class Method;
}

namespace zelk::shadowsocks::core {

class Cipher {
 public:
  virtual ~Cipher() = default;
  virtual packet::EnhancePacketConnPtr PacketConn(netio::PacketConnPtr pc) const = 0;
  virtual netio::ConnPtr StreamConn(netio::ConnPtr c) const = 0;
};

using CipherPtr = std::shared_ptr<const Cipher>;

class AeadCipher final : public Cipher {
 public:
  AeadCipher(std::shared_ptr<const shadowaead::Cipher> method, std::vector<std::byte> key)
      : method_(std::move(method)), key_(std::move(key)) {}
  packet::EnhancePacketConnPtr PacketConn(netio::PacketConnPtr pc) const override;
  netio::ConnPtr StreamConn(netio::ConnPtr c) const override;
  const shadowaead::Cipher& Method() const { return *method_; }
  const std::shared_ptr<const shadowaead::Cipher>& MethodPtr() const { return method_; }
  std::span<const std::byte> Key() const { return key_; }

 private:
  std::shared_ptr<const shadowaead::Cipher> method_;
  std::vector<std::byte> key_;
};

class StreamCipher final : public Cipher {
 public:
  StreamCipher(std::shared_ptr<const shadowstream::Cipher> method, std::vector<std::byte> key)
      : method_(std::move(method)), key_(std::move(key)) {}
  packet::EnhancePacketConnPtr PacketConn(netio::PacketConnPtr pc) const override;
  netio::ConnPtr StreamConn(netio::ConnPtr c) const override;
  const shadowstream::Cipher& Method() const { return *method_; }
  size_t IVSize() const;
  std::span<const std::byte> Key() const { return key_; }

 private:
  std::shared_ptr<const shadowstream::Cipher> method_;
  std::vector<std::byte> key_;
};

// A Shadowsocks 2022 method ("2022-blake3-..."). StreamConn and PacketConn are the client
// side: the first write of a stream, and every datagram, starts with the SOCKS address of the
// destination, as with the AEAD methods. The server side, for listeners, reads that address
// in front of the first bytes read and of every datagram.
class Aead2022Cipher final : public Cipher {
 public:
  explicit Aead2022Cipher(std::shared_ptr<const shadow2022::Method> method) : method_(std::move(method)) {}
  packet::EnhancePacketConnPtr PacketConn(netio::PacketConnPtr pc) const override;
  netio::ConnPtr StreamConn(netio::ConnPtr c) const override;
  packet::EnhancePacketConnPtr ServerPacketConn(netio::PacketConnPtr pc) const;
  netio::ConnPtr ServerStreamConn(netio::ConnPtr c) const;
  const shadow2022::Method& Method() const { return *method_; }
  std::span<const std::byte> Key() const;

 private:
  std::shared_ptr<const shadow2022::Method> method_;
};

// No encryption: connections pass through as they are.
class DummyCipher final : public Cipher {
 public:
  packet::EnhancePacketConnPtr PacketConn(netio::PacketConnPtr pc) const override;
  netio::ConnPtr StreamConn(netio::ConnPtr c) const override { return c; }
};

// The cipher of a method name (any letter case, with the usual other spellings); an empty
// key is derived from the password (for the 2022 methods: the password is the base64 key, or
// identity keys and the user key joined by ':'). "cipher not supported" for an unknown name, the method
// kind's KeySizeError for a given key of the wrong length.
Result<CipherPtr> PickCipher(std::string_view method, std::span<const std::byte> key, std::string_view password);

// OpenSSL's bytes-to-key with MD5, no salt, one round: MD5(p), MD5(MD5(p) p), ...
std::vector<std::byte> Kdf(std::string_view password, size_t key_len);

}  // namespace zelk::shadowsocks::core
