/*
 * Finds the server name in a TLS ClientHello from whatever part of it has been buffered so far.
 * SniffTLS strips the record framing, joins the fragments and runs ParseClientHello after each
 * record, while ReadClientHello takes a bare handshake message. The parser answers with a host, a
 * refusal or the length it needs to go on. ToResult turns that into a string or an error, so a
 * caller can buffer more and start again from the first byte.
 */
#include "kernel/component/sniffer/tls.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "kernel/component/sniffer/errors.h"

namespace zelk::sniffer {

namespace {

using Kind = HelloParse::Kind;

constexpr uint8_t kHandshake = 22;
constexpr uint8_t kClientHello = 1;
constexpr int64_t kMaxFragment = 16384;

int64_t U8(std::span<const std::byte> d, int64_t at) { return std::to_integer<uint8_t>(d[at]); }
int64_t U16(std::span<const std::byte> d, int64_t at) { return U8(d, at) << 8 | U8(d, at + 1); }

HelloParse Need(int64_t n) { return {Kind::kNeed, n, {}}; }
HelloParse Refuse(Kind k) { return {k, 0, {}}; }

}  // namespace

Result<std::string> HelloParse::ToResult() const {
  switch (kind) {
    case Kind::kHost:
      // host is a view into the parsed buffer, so it is copied here while that buffer still
      // exists.
      return std::string(host);
    case Kind::kNeed:
      return Fail(ErrNeedAtLeastData(need));
    case Kind::kNotTLSHeader:
      return Fail(ErrNotTLSHeader());
    case Kind::kNotClientHello:
      break;
  }
  return Fail(ErrNotClientHello());
}

HelloParse ParseClientHello(std::span<const std::byte> data) {
  const int64_t size = static_cast<int64_t>(data.size());
  if (size == 0) return Need(1);
  if (U8(data, 0) != kClientHello) return Refuse(Kind::kNotClientHello);
  if (size < 4) return Need(4);
  const int64_t end = 4 + (U8(data, 1) << 16 | U16(data, 2));
  const int64_t available = std::min(end, size);
  // Whether the first n bytes can be read: past the declared message is a malformed hello,
  // past what is buffered a need.
  std::optional<HelloParse> stop;
  // The declared end is tested first, so bytes that can never come are not waited for. With end
  // 512 and 300 bytes buffered, need(400) asks for 400 and need(600) refuses.
  auto need = [&](int64_t n) {
    if (n > end)
      stop = Refuse(Kind::kNotClientHello);
    else if (n > available)
      stop = Need(n);
    return !stop;
  };

  // 4 header bytes, 2 of version, 32 of random and the session ID length at offset 38.
  if (end < 39) return Refuse(Kind::kNotClientHello);
  if (!need(39)) return *stop;
  const int64_t s = U8(data, 38);
  if (s > 32) return Refuse(Kind::kNotClientHello);
  if (!need(39 + s) || !need(41 + s)) return *stop;
  const int64_t c = U16(data, 39 + s);
  if (c % 2 != 0) return Refuse(Kind::kNotClientHello);
  // Offset of the compression methods length. A 32-byte session ID and two cipher suites give 41 +
  // 32 + 4 = 77.
  const int64_t p = 41 + s + c;
  if (!need(p) || !need(p + 1)) return *stop;
  const int64_t e = p + 1 + U8(data, p);
  if (!need(e)) return *stop;
  if (e == end) return Refuse(Kind::kNotClientHello);
  if (!need(e + 2)) return *stop;
  const int64_t extEnd = e + 2 + U16(data, e);
  if (extEnd != end) return Refuse(Kind::kNotClientHello);

  int64_t pos = e + 2;
  while (pos < extEnd) {
    if (!need(pos + 4)) return *stop;
    const int64_t type = U16(data, pos);
    const int64_t len = U16(data, pos + 2);
    const int64_t x = pos + 4 + len;
    if (x > extEnd) return Refuse(Kind::kNotClientHello);
    if (type != 0) {
      // No extension follows, so no further bytes can bring a name: refuse even if this one's data
      // has not arrived.
      if (x == extEnd) return Refuse(Kind::kNotTLSHeader);
      if (x > available) return Need(x);
      pos = x;
      continue;
    }
    if (len < 2) return Refuse(Kind::kNotClientHello);
    if (!need(pos + 6)) return *stop;
    const int64_t listEnd = pos + 6 + U16(data, pos + 4);
    if (listEnd != x) return Refuse(Kind::kNotClientHello);
    for (int64_t q = pos + 6; q < listEnd;) {
      if (!need(q + 3)) return *stop;
      const int64_t nameType = U8(data, q);
      const int64_t k = U16(data, q + 1);
      const int64_t ne = q + 3 + k;
      if (ne > listEnd) return Refuse(Kind::kNotClientHello);
      if (ne > available) return Need(ne);
      if (nameType != 0) {
        q = ne;
        continue;
      }
      std::string_view name(reinterpret_cast<const char*>(data.data() + q + 3), k);
      if (!name.empty() && name.back() == '.') return Refuse(Kind::kNotClientHello);
      return {Kind::kHost, 0, name};
    }
    // The list held no entry of type 0, so the search goes on with the next extension.
    pos = listEnd;
  }
  return Refuse(Kind::kNotTLSHeader);
}

Result<std::string> ReadClientHello(std::span<const std::byte> data) { return ParseClientHello(data).ToResult(); }

Result<std::string> SniffTLS(std::span<const std::byte> data) {
  const int64_t size = static_cast<int64_t>(data.size());
  std::vector<std::byte> joined;  // the fragments from the second record on
  int64_t pos = 0;
  while (size - pos >= 5) {
    if (U8(data, pos) != kHandshake || U8(data, pos + 1) != 3) return Fail(ErrNotTLSHeader());
    const int64_t r = U16(data, pos + 3);
    if (r > kMaxFragment) return Fail(ErrNotTLSHeader());
    if (r == 0) return Fail(ErrNotClientHello());
    const int64_t recEnd = pos + 5 + r;
    const int64_t e = std::min(recEnd, size);
    auto fragment = data.subspan(pos + 5, e - pos - 5);
    std::span<const std::byte> hello = fragment;
    if (pos != 0) {
      joined.insert(joined.end(), fragment.begin(), fragment.end());
      hello = joined;
    }
    HelloParse parsed = ParseClientHello(hello);
    if (parsed.kind != Kind::kNeed) return parsed.ToResult();
    if (recEnd > e) {
      // The parser counts handshake bytes, the caller raw ones. With 105 bytes of a 205-byte
      // record buffered, a need of 150 asks for 155, but a need of 300 stops at 205, where the
      // next record header begins.
      const int64_t missing = parsed.need - static_cast<int64_t>(hello.size());
      return Fail(ErrNeedAtLeastData(e + std::min(missing, recEnd - e)));
    }
    // The first fragment is parsed in place and copied only once a second record is needed.
    if (pos == 0) joined.assign(fragment.begin(), fragment.end());
    pos = recEnd;
  }
  return Fail(ErrNeedAtLeastData(pos + 5));
}

}  // namespace zelk::sniffer
