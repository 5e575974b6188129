/*
 * Encodes and parses the body of the TLS 1.3 pre_shared_key extension. An offer is written with a
 * zeroed binder, which WriteBinder fills in later, because the binder is computed over the hello
 * that comes before it.
 */
#include "kernel/common/tls/psk.h"

#include <algorithm>

#include "kernel/common/tls/messages.h"

namespace zelk::tls {

Bytes EncodeOfferedPsk(ByteView identity, uint32_t obfuscated_age, size_t binder_len) {
  Bytes out;
  Writer w(out);
  // The list holds one entry of 2 length bytes, the identity and 4 age bytes: a 10-byte identity
  // gives 16.
  w.U16(static_cast<uint16_t>(2 + identity.size() + 4));
  w.Vec16(identity);
  w.U32(obfuscated_age);
  w.U16(static_cast<uint16_t>(1 + binder_len));
  w.U8(static_cast<uint8_t>(binder_len));
  out.resize(out.size() + binder_len, 0);
  return out;
}

Result<OfferedPsks> DecodeOfferedPsks(ByteView body) {
  Reader r(body);
  ByteView ids, binders;
  if (!r.Vec16(ids) || !r.Vec16(binders) || !r.Empty() || ids.empty() || binders.empty()) {
    return Fail(Error("tls: malformed pre_shared_key"));
  }
  OfferedPsks out;
  // Counts the list's own length field too: one 32-byte binder takes 2 + 33 = 35 bytes.
  out.binders_size = 2 + binders.size();
  Reader ri(ids);
  while (!ri.Empty()) {
    ByteView id;
    PskIdentity p;
    if (!ri.Vec16(id) || !ri.U32(p.obfuscated_age) || id.empty()) return Fail(Error("tls: malformed pre_shared_key"));
    p.identity.assign(id.begin(), id.end());
    out.identities.push_back(std::move(p));
  }
  Reader rb(binders);
  while (!rb.Empty()) {
    ByteView b;
    if (!rb.Vec8(b) || b.size() < 32) return Fail(Error("tls: malformed pre_shared_key binder"));
    out.binders.emplace_back(b.begin(), b.end());
  }
  // Binders belong to identities by position, so the counts must agree.
  if (out.binders.size() != out.identities.size()) return Fail(Error("tls: pre_shared_key binders do not match"));
  return out;
}

// Overwrites the last bytes of hello, so the extension must come last and the binder must have the
// length reserved for it.
void WriteBinder(std::span<uint8_t> hello, ByteView binder) {
  std::copy(binder.begin(), binder.end(), hello.end() - static_cast<ptrdiff_t>(binder.size()));
}

Bytes EncodeSelectedPsk(uint16_t index) {
  return {static_cast<uint8_t>(index >> 8), static_cast<uint8_t>(index)};
}

Result<uint16_t> DecodeSelectedPsk(ByteView body) { return DecodeU16(body, "pre_shared_key"); }

}  // namespace zelk::tls
