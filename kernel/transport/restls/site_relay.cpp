/*
 * Runs two coroutines that copy whole records between a client and the real site, sharing one
 * SiteRelayState. The site-side copier derives the record keys from the final ServerHello and
 * stores them before passing that record on, so they are ready by the time the client can answer
 * it. The client-side copier then tries its application-data records under those keys, and either
 * stops with the decrypted data in the state or throttles both directions and keeps copying.
 */
#include "kernel/transport/restls/site_relay.h"

#include "kernel/common/log/log.h"
#include "kernel/component/tls/engine/messages.h"
#include "kernel/transport/restls/conn.h"

namespace zelk::restls {
namespace {

// The ServerHello a handshake record starts with (a HelloRetryRequest is not one).
std::optional<tls::ServerHello> FinalServerHello(std::span<const uint8_t> record) {
  if (!shadowtls::IsServerHello(record)) return std::nullopt;
  auto message = record.subspan(shadowtls::kHeaderLen);
  // The handshake length is three big-endian bytes: 00 00 76 gives 118, so the message needs 122
  // bytes with its four-byte header. A hello that continues in another record yields nullopt.
  const size_t length = size_t(message[1]) << 16 | size_t(message[2]) << 8 | message[3];
  if (message.size() < 4 + length) return std::nullopt;
  auto hello = tls::ParseServerHello(message.subspan(4, length));
  if (!hello || hello->IsHelloRetryRequest()) return std::nullopt;
  return std::move(*hello);
}

// The client's application-data records that may be its first of ours: after a TLS 1.3
// handshake its Finished comes first.
int RecordsToTry(const SiteRelayState& s) { return s.tls13 ? 2 : 1; }

netio::Task<Result<void>> Pace(Context ctx, jls::BitRateLimiter* limiter, size_t n) {
  if (!limiter) co_return Result<void>{};
  co_return co_await limiter->WaitN(std::move(ctx), n);
}

// A clean end of stream becomes an empty success, so callers see errors only for real failures.
Result<shadowtls::Bytes> EndOfCopy(const Error& err) {
  if (err.Is(ErrorKind::kEof)) return shadowtls::Bytes{};
  return Fail(err);
}

}  // namespace

void SiteRelayState::Throttle() {
  throttled = true;
  // With no limit the limiters stay null and Pace returns at once, yet throttled still ends the
  // trials.
  if (rateLimit == 0) return;
  up = std::make_unique<jls::BitRateLimiter>(rateLimit);
  down = std::make_unique<jls::BitRateLimiter>(rateLimit);
}

netio::Task<Result<shadowtls::Bytes>> copySiteRecords(Context ctx, netio::ConnPtr site, netio::ConnPtr client,
                                                      std::shared_ptr<SiteRelayState> state) {
  shadowtls::recordReader reader;
  for (;;) {
    auto record = co_await reader.Next(*site);
    if (!record) co_return EndOfCopy(record.error());
    if (!state->keys && (*record)[0] == shadowtls::kHandshake) {
      if (auto hello = FinalServerHello(*record)) {
        state->tls13 = hello->SelectedVersion() == tls::kVersionTLS13;
        auto keys = DeriveTrafficKeys(state->password, state->clientRandom, hello->random, hello->cipher_suite);
        // A suite without keys here is one our client cannot finish either.
        if (keys) state->keys = std::move(*keys);
        if (!keys) log::Debugln("[Restls] {}", keys.error().Message());
      }
    }
    if (auto r = co_await Pace(ctx, state->down.get(), record->size()); !r) co_return Fail(r.error());
    if (auto w = co_await shadowtls::WriteFrame(client, *record); !w) co_return Fail(w.error());
  }
}

netio::Task<Result<shadowtls::Bytes>> copyClientRecords(Context ctx, netio::ConnPtr client, netio::ConnPtr site,
                                                        std::shared_ptr<SiteRelayState> state) {
  shadowtls::recordReader reader;
  for (;;) {
    auto record = co_await reader.Next(*client);
    if (!record) co_return EndOfCopy(record.error());
    if (!state->throttled && state->keys && (*record)[0] == shadowtls::kApplicationData) {
      ++state->tried;
      // Each trial gets a new cipher, so a record that failed to open leaves no state behind for
      // the next.
      auto cipher = NewRecordCipher(*state->keys, true, false);
      if (!cipher) co_return Fail(cipher.error());
      shadowtls::Bytes copy = *record;  // the record goes to the site as it came unless it opens
      if (auto data = OpenRecord(**cipher, copy, ExplicitNonceLen(*state->keys))) {
        state->firstData.assign(data->begin(), data->end());
        state->clientCipher = std::move(*cipher);
        co_return shadowtls::Bytes{};
      }
      // Under TLS 1.3 the first failure leaves tried at 1, below 2, and the record is just
      // forwarded; the second failure throttles. Otherwise the first failure does. This record is
      // already paced by the new limiter.
      if (state->tried >= RecordsToTry(*state)) {
        log::Debugln("[Restls] a proven ClientHello without a record of ours: relayed to the site");
        state->Throttle();
      }
    }
    if (auto r = co_await Pace(ctx, state->up.get(), record->size()); !r) co_return Fail(r.error());
    if (auto w = co_await shadowtls::WriteFrame(site, *record); !w) co_return Fail(w.error());
  }
}

}  // namespace zelk::restls
