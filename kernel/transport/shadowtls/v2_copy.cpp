#include "kernel/transport/shadowtls/v2_copy.h"

#include <algorithm>

#include "kernel/log/log.h"

namespace zelk::shadowtls {
namespace {

bool StartsWith(std::span<const uint8_t> payload, const std::optional<HashCode>& code) {
  return code && std::equal(code->begin(), code->end(), payload.begin());
}

}  // namespace

netio::Task<Result<V2Handshake>> copyUntilHandshakeFinishedV2(netio::ConnPtr dst, netio::ConnPtr src,
                                                              std::shared_ptr<hashWriteConn> hashConn,
                                                              int fallbackLimit) {
  int unmatched = 0;
  for (;;) {
    auto frame = co_await readFrame(src);
    if (!frame) co_return Fail(frame.error());
    if ((*frame)[0] == kApplicationData) {
      auto payload = std::span<const uint8_t>(*frame).subspan(kHeaderLen);
      auto sums = hashConn->sums();
      if (sums.hasContent && payload.size() >= kHashLen) {
        bool current = StartsWith(payload, sums.current);
        bool last = !current && StartsWith(payload, sums.last);
        if (current || last) {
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
    if (unmatched > fallbackLimit) co_return V2Handshake{};
  }
}

}  // namespace zelk::shadowtls
