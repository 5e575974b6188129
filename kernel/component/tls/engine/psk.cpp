/*
 * Converts pre_shared_key bodies to and from their wire form and edits binders inside a marshalled
 * hello. An offer is encoded with zeros in the binder's place, so the hello has its final length
 * before the binder is computed and WriteBinder overwrites the tail. ZeroBinders goes the other
 * way, parsing a message to find its binders and clear them. Both edits rely on the extension
 * being the last one in the hello.
 */
#include "kernel/component/tls/engine/psk.h"

#include <algorithm>

#include "kernel/component/tls/engine/messages.h"

namespace zelk::tls {

Bytes EncodeOfferedPsk(ByteView identity, uint32_t obfuscated_age, size_t binder_len) {
  Bytes out;
  Writer w(out);
  // The list length counts the identity's own 2-byte length and the 4-byte age: a 10-byte identity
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
  // The reader has stripped the list's 2-byte length, so it is added back: one 32-byte binder
  // gives 2 + 33 = 35.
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
  if (out.binders.size() != out.identities.size()) return Fail(Error("tls: pre_shared_key binders do not match"));
  return out;
}

// The hello must be at least as long as the binder and end with its placeholder.
void WriteBinder(std::span<uint8_t> hello, ByteView binder) {
  std::copy(binder.begin(), binder.end(), hello.end() - static_cast<ptrdiff_t>(binder.size()));
}

void ZeroBinders(std::span<uint8_t> message) {
  // The first 4 bytes are the handshake header, a type and a 24-bit length; ParseClientHello gets
  // what follows.
  if (message.size() < 4) return;
  auto hello = ParseClientHello(ByteView(message).subspan(4));
  if (!hello || hello->extensions.empty() || hello->extensions.back().type != kExtPreSharedKey) return;
  auto offered = DecodeOfferedPsks(hello->extensions.back().data);
  if (!offered || offered->binders_size > message.size()) return;
  // The list's own length, then each binder behind its length byte.
  auto binders = message.last(offered->binders_size).subspan(2);
  while (!binders.empty()) {
    // The clamp keeps the fill and the step inside the list.
    const size_t n = std::min<size_t>(binders[0], binders.size() - 1);
    std::fill_n(binders.begin() + 1, n, uint8_t{0});
    binders = binders.subspan(1 + n);
  }
}

Bytes EncodeSelectedPsk(uint16_t index) { return {static_cast<uint8_t>(index >> 8), static_cast<uint8_t>(index)}; }

Result<uint16_t> DecodeSelectedPsk(ByteView body) { return DecodeU16(body, "pre_shared_key"); }

}  // namespace zelk::tls
