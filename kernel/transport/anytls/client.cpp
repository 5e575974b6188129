/*
 * Builds the authenticated carriers that the session pool asks for and opens proxied connections
 * on the pool's sessions. The constructor gives the pool a dial function; for each new session it
 * dials, writes the preamble and hands the carrier over. The padding reference is shared with the
 * pool, so a scheme a session receives also shapes later preambles.
 */
#include "kernel/transport/anytls/client.h"

#include <openssl/sha.h>

namespace zelk::anytls {
namespace {

// What the preamble buffer leaves for the zero bytes.
constexpr int64_t kMaxPreamblePadding = int64_t(kPreambleBufferSize) - 34;

}  // namespace

PasswordDigest DigestOf(std::string_view password) {
  PasswordDigest d;
  SHA256(reinterpret_cast<const unsigned char*>(password.data()), password.size(),
         reinterpret_cast<unsigned char*>(d.data()));
  return d;
}

// With the default scheme, whose packet 0 is 30-30, the result is 32 + 2 + 30 = 64 bytes and the
// length field is 00 1E.
std::vector<std::byte> Preamble(const PasswordDigest& digest, const PaddingFactory& scheme) {
  const auto sizes = scheme.GenerateRecordPayloadSizes(0);
  // A check mark or a size beyond the buffer is no length: the field always matches the zeros.
  const int64_t first = sizes.empty() ? 0 : sizes.front();
  // The upper bound is 16384 - 34 = 16350; a check mark, -1, becomes 0.
  const size_t padding = size_t(std::clamp<int64_t>(first, 0, kMaxPreamblePadding));
  std::vector<std::byte> out(digest.begin(), digest.end());
  out.push_back(std::byte(padding >> 8));
  out.push_back(std::byte(padding & 0xFF));
  out.resize(out.size() + padding);
  return out;
}

Client::Client(std::string password, DialOutFunc dialTLS, PoolOptions options)
    : padding_(std::make_shared<PaddingRef>()) {
  // DialOut dereferences the loaded scheme, so one has to be stored before a dial can happen.
  padding_->Store(DefaultPadding());
  const PasswordDigest digest = DigestOf(password);
  pool_ = SessionPool::New([dialTLS = std::move(dialTLS), digest, padding = padding_](
                               Context ctx) { return DialOut(dialTLS, digest, padding, std::move(ctx)); },
                           padding_, std::move(options));
}

// A running receive loop keeps its session alive, so letting go of the pool alone would not end
// the sessions.
Client::~Client() { (void)pool_->Close(); }

netio::Task<Result<netio::ConnPtr>> Client::DialOut(DialOutFunc dialTLS, PasswordDigest digest, PaddingRefPtr padding,
                                                    Context ctx) {
  auto conn = co_await dialTLS(std::move(ctx));
  if (!conn) co_return Fail(conn.error());
  const auto preamble = Preamble(digest, *padding->Load());
  if (auto w = co_await (*conn)->Write(preamble); !w) {
    (void)(*conn)->Close();
    co_return Fail(w.error());
  }
  co_return std::move(*conn);
}

netio::Task<Result<netio::ConnPtr>> Client::CreateProxy(Context ctx, std::vector<std::byte> destination) {
  auto stream = co_await pool_->CreateStream(std::move(ctx));
  if (!stream) co_return Fail(stream.error());
  // Written before the stream is handed out, so the destination precedes the caller's own data.
  if (auto w = co_await (*stream)->Write(destination); !w) {
    (void)(*stream)->Close();
    co_return Fail(w.error());
  }
  co_return netio::ConnPtr(std::move(*stream));
}

}  // namespace zelk::anytls
