/*
 * Performs one NTP exchange and derives from it how far the local clock is off. Query dials, sends
 * a 48-byte request, reads one reply and combines the server's receive and transmit stamps with
 * the local send and arrival times. ToNtpTime and FromNtpTime convert between system time and the
 * 64-bit wire stamps, which ReadStamp and WriteStamp move in big-endian order.
 */
#include "kernel/ntp/service/query.h"

#include <sys/random.h>

#include <array>

#include "kernel/common/net/context.h"
#include "kernel/common/netio/close_guard.h"

namespace zelk::ntp::service {
namespace {

using std::chrono::nanoseconds;
using std::chrono::system_clock;

constexpr size_t kPacketSize = 48;
constexpr uint8_t kClientRequest = 0xE3;  // leap indicator 3 (unsynchronised), version 4, mode 3
constexpr size_t kReceiveStamp = 32;
constexpr size_t kTransmitStamp = 40;
constexpr auto kExchangeTimeout = std::chrono::seconds(5);
// Seconds from 1900-01-01 (the NTP epoch) to 1970-01-01.
constexpr int64_t kNtpToUnix = 2'208'988'800;
constexpr int64_t kEraSeconds = int64_t{1} << 32;

uint64_t ReadStamp(const std::array<std::byte, 128>& p, size_t at) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | static_cast<uint8_t>(p[at + i]);
  return v;
}

void WriteStamp(std::array<std::byte, kPacketSize>& p, size_t at, uint64_t v) {
  for (size_t i = 0; i < 8; ++i) p[at + i] = static_cast<std::byte>(v >> (56 - 8 * i));
}

}  // namespace

uint64_t ToNtpTime(system_clock::time_point t) {
  const int64_t ns = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000 + kNtpToUnix;
  int64_t frac_ns = ns % 1'000'000'000;
  // Division rounds toward zero, so times before 1970 leave a negative rest: -0.25 s gives 0 s and
  // -250'000'000 ns, which becomes -1 s and 750'000'000 ns.
  if (frac_ns < 0) {
    frac_ns += 1'000'000'000;
    secs -= 1;
  }
  const auto frac = static_cast<uint64_t>((static_cast<unsigned __int128>(frac_ns) << 32) / 1'000'000'000);
  // The shift drops seconds above 32 bits, which is the wrap into the next era.
  return (static_cast<uint64_t>(secs) << 32) | frac;
}

system_clock::time_point FromNtpTime(uint64_t stamp) {
  int64_t secs = static_cast<int64_t>(stamp >> 32);
  // Second 0 is thus read as 2^32 seconds after 1900, which is Unix time 2'085'978'496.
  if ((stamp >> 63) == 0) secs += kEraSeconds;
  // Rounds down, as ToNtpTime does, so a round trip can lose a nanosecond: 1 ns becomes the
  // fraction 4 and comes back as 0.
  const auto frac_ns =
      static_cast<int64_t>((static_cast<unsigned __int128>(stamp & 0xffffffffu) * 1'000'000'000) >> 32);
  const nanoseconds since_unix((secs - kNtpToUnix) * 1'000'000'000 + frac_ns);
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(since_unix));
}

netio::Task<Result<QueryResult>> Query(Context ctx, std::shared_ptr<api::Dialer> dialer, std::string address) {
  auto dialed = co_await dialer->DialContext(ctx, "udp", address);
  if (!dialed) co_return Fail(dialed.error());
  netio::ConnPtr conn = std::move(*dialed);
  netio::CloseGuard closer(conn);
  (void)conn->SetDeadline(Clock::now() + kExchangeTimeout);
  auto done = net::SetupContextForConn(ctx, conn);

  std::array<std::byte, kPacketSize> request{};
  request[0] = static_cast<std::byte>(kClientRequest);
  // A random transmit stamp keeps the local time off the wire.
  if (getrandom(&request[kTransmitStamp], 8, 0) != 8) {
    WriteStamp(request, kTransmitStamp, ToNtpTime(system_clock::now()));
  }
  const auto sent_at = system_clock::now();
  const auto sent_mono = Clock::now();

  // From here on each outcome is stored in result instead of returned at once, because done has to
  // be awaited with it before the function ends.
  Result<QueryResult> result = Fail(Error(""));
  if (auto w = co_await conn->Write(request); !w) {
    result = Fail(w.error());
  } else {
    std::array<std::byte, 128> reply{};
    auto n = co_await conn->Read(reply);
    // Arrival is the send time plus the elapsed steady time, so a system clock that is set during
    // the exchange does not distort the offset.
    const auto arrived = sent_at + std::chrono::duration_cast<system_clock::duration>(Clock::now() - sent_mono);
    if (!n) {
      // Failed and short reads are sorted out before the stamps are read, since the missing bytes
      // would count as zeros.
      result = Fail(n.error());
    } else if (*n < kPacketSize) {
      result = Failf("invalid NTP reply of {} bytes", *n);
    } else {
      const auto received = FromNtpTime(ReadStamp(reply, kReceiveStamp));
      const auto transmitted = FromNtpTime(ReadStamp(reply, kTransmitStamp));
      // Equal delays both ways cancel out: sent at 100.0, received and transmitted at 102.1,
      // arrived at 100.2 gives (2.1 + 1.9) / 2 = 2.0 s.
      const auto offset = ((received - sent_at) + (transmitted - arrived)) / 2;
      result = QueryResult{std::chrono::duration_cast<nanoseconds>(offset), transmitted};
    }
  }
  co_await done(&result);
  co_return result;
}

}  // namespace zelk::ntp::service
