// The AnyTLS client of one server: each carrier it opens starts with the authentication
// preamble (the password's SHA-256, then a 16-bit length and that many zero bytes, the length
// being the padding scheme's first size for record 0), and each proxied connection is one
// stream of a pooled session whose first bytes are the destination in SOCKS form.
#pragma once

#include <array>
#include <memory>
#include <string>

#include "kernel/transport/anytls/pool.h"

namespace zelk::anytls {

inline constexpr size_t kPreambleBufferSize = 16384;

using PasswordDigest = std::array<std::byte, 32>;
PasswordDigest DigestOf(std::string_view password);
// The preamble of a carrier under the scheme.
std::vector<std::byte> Preamble(const PasswordDigest& digest, const PaddingFactory& scheme);

class Client {
 public:
  // dialTLS: a carrier up to and including its TLS (or look-alike) handshake.
  Client(std::string password, DialOutFunc dialTLS, PoolOptions options);
  ~Client();

  // destination: the SOCKS form of the target.
  netio::Task<Result<netio::ConnPtr>> CreateProxy(Context ctx, std::vector<std::byte> destination);
  Result<void> Close() { return pool_->Close(); }
  SessionPool& Pool() { return *pool_; }
  const PaddingRefPtr& Padding() const { return padding_; }

 private:
  static netio::Task<Result<netio::ConnPtr>> DialOut(DialOutFunc dialTLS, PasswordDigest digest, PaddingRefPtr padding,
                                                     Context ctx);

  PaddingRefPtr padding_;
  std::shared_ptr<SessionPool> pool_;
};

}  // namespace zelk::anytls
