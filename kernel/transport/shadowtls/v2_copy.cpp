/*
 * Runs the two directions of the version 2 handshake relay, which meet in one hashWriteConn.
 * copyServerRecordsV2 writes through it and so advances its codes, while
 * copyUntilHandshakeFinishedV2 compares client records with those codes. Neither calls Fallback:
 * the second only reports that no match came, and the first changes mode once dst has fallen back.
 */
#include "kernel/transport/shadowtls/v2_copy.h"

#include <algorithm>

#include "kernel/common/log/log.h"
#include "kernel/common/netio/copy.h"

namespace zelk::shadowtls {
namespace {

bool StartsWith(std::span<const uint8_t> payload, const HashCode& code) {
  // Reads kHashLen bytes of the payload unchecked, so callers must test its size first.
  return std::equal(code.begin(), code.end(), payload.begin());
}

}  // namespace

netio::Task<Result<void>> copyServerRecordsV2(std::shared_ptr<hashWriteConn> dst, netio::ConnPtr src) {
  // Tested between records only, so a record being relayed when the fallback comes still goes out
  // whole before the raw copy.
  while (!dst->FellBack()) {
    auto frame = co_await readFrame(src);
    if (!frame) {
      if (frame.error().Kind() == ErrorKind::kEof) co_return Result<void>{};
      co_return Fail(frame.error());
    }
    if (auto w = co_await WriteFrame(dst, *frame); !w) co_return Fail(w.error());
  }
  auto copied = co_await netio::Copy(dst, std::move(src));
  if (!copied) co_return Fail(copied.error());
  co_return Result<void>{};
}

netio::Task<Result<V2Handshake>> copyUntilHandshakeFinishedV2(netio::ConnPtr dst, netio::ConnPtr src,
                                                              std::shared_ptr<hashWriteConn> hashConn,
                                                              int fallbackLimit) {
  int unmatched = 0;
  for (;;) {
    auto frame = co_await readFrame(src);
    if (!frame) co_return Fail(frame.error());
    if ((*frame)[0] == kApplicationData) {
      auto payload = std::span<const uint8_t>(*frame).subspan(kHeaderLen);
      // Taken anew for each record, because the other copier may have written since the last one.
      auto sums = hashConn->sums();
      if (sums.hasContent && payload.size() >= kHashLen) {
        bool current = sums.current && StartsWith(payload, *sums.current);
        bool earlier = !current && std::ranges::any_of(sums.earlier,
                                                       [&](const HashCode& code) { return StartsWith(payload, code); });
        if (current || earlier) {
          if (current) {
            log::Debugln("[ShadowTLS] match current hashcode");
          } else {
            log::Debugln("[ShadowTLS] match last hashcode");
          }
          V2Handshake done{.matched = true, .first = Bytes(payload.begin() + kHashLen, payload.end())};
          co_return done;
        }
        log::Debugln("[ShadowTLS] hashcode mismatch");
      }
      ++unmatched;
    }
    if (auto w = co_await WriteFrame(dst, *frame); !w) co_return Fail(w.error());
    // Tested after forwarding. With a limit of 2, the third unmatched record is still sent on and
    // then ends the copy; records too short for a code count too.
    if (unmatched > fallbackLimit) co_return V2Handshake{};
  }
}

}  // namespace zelk::shadowtls
