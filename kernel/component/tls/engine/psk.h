// The pre_shared_key extension (RFC 8446 section 4.2.11): one ticket offered by a client with
// its binder, the identity a server picked, and where a hello's binders begin.
#pragma once

#include <cstdint>
#include <vector>

#include "kernel/common/errors/error.h"
#include "kernel/component/tls/engine/wire.h"

namespace zelk::tls {

struct PskIdentity {
  Bytes identity;
  uint32_t obfuscated_age = 0;
};

struct OfferedPsks {
  std::vector<PskIdentity> identities;
  std::vector<Bytes> binders;
  size_t binders_size = 0;  // the binders list on the wire, its length prefix included
};

// The client's extension body with one identity and a zero binder of binder_len bytes (filled
// in once the hello is marshalled).
Bytes EncodeOfferedPsk(ByteView identity, uint32_t obfuscated_age, size_t binder_len);
Result<OfferedPsks> DecodeOfferedPsks(ByteView body);
// The binders list on the wire for one binder.
inline size_t BindersSize(size_t binder_len) { return 2 + 1 + binder_len; }
// Writes the binder into a marshalled hello whose last extension is the one identity offered.
void WriteBinder(std::span<uint8_t> hello, ByteView binder);
// Zeroes the binders of a marshalled ClientHello message whose last extension is
// pre_shared_key, their lengths kept: the hello as it was before its binders were computed.
// Any other message is left as it is.
void ZeroBinders(std::span<uint8_t> client_hello_message);

Bytes EncodeSelectedPsk(uint16_t index);
Result<uint16_t> DecodeSelectedPsk(ByteView body);

}  // namespace zelk::tls
