/*
 * Forwards each record before judging its type, so the peer also receives the record that ends or
 * fails the copy.
 */
#include "kernel/transport/shadowtls/v1_copy.h"

namespace zelk::shadowtls {

Error UnexpectedRecordType(uint8_t type) { return Errorf("shadow-tls: unexpected TLS record type: {}", type); }

netio::Task<Result<void>> copyUntilHandshakeFinished(netio::ConnPtr dst, netio::ConnPtr src) {
  bool seenChangeCipherSpec = false;
  for (;;) {
    auto frame = co_await readFrame(src);
    if (!frame) co_return Fail(frame.error());
    if (auto w = co_await WriteFrame(dst, *frame); !w) co_return Fail(w.error());
    switch ((*frame)[0]) {
      case kHandshake:
        if (seenChangeCipherSpec) co_return Result<void>{};
        break;
      // A second change_cipher_spec ends the copy as well: types 20, 22 and 20, 20 both return
      // success at their second record.
      case kChangeCipherSpec:
        if (seenChangeCipherSpec) co_return Result<void>{};
        seenChangeCipherSpec = true;
        break;
      default:
        co_return Fail(UnexpectedRecordType((*frame)[0]));
    }
  }
}

}  // namespace zelk::shadowtls
