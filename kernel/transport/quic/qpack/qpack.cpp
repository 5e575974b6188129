/*
 * Converts header fields to the bytes of a QPACK field section and back, holding no state between
 * calls. The encoder looks each field up in the static table and writes an index, an index plus a
 * literal value, or two literals, depending on how much of the field matched. The decoder walks
 * the bytes once with a moving position and tells these forms apart by the high bits of each
 * field's first byte. Both directions use the position in the table as the number on the wire, so
 * entries must not be reordered, inserted or removed.
 */
#include "kernel/transport/quic/qpack/qpack.h"

#include <array>
#include <string_view>

#include "kernel/common/huffman/huffman.h"

namespace zelk::quic::qpack {

namespace {

// The views point at string literals, which live as long as the program, so an entry owns nothing
// and the table can be constexpr.
struct StaticEntry {
  std::string_view name, value;
};

// RFC 9204 appendix A.
constexpr std::array<StaticEntry, 99> kStatic = {{
    {":authority", ""},
    {":path", "/"},
    {"age", "0"},
    {"content-disposition", ""},
    {"content-length", "0"},
    {"cookie", ""},
    {"date", ""},
    {"etag", ""},
    {"if-modified-since", ""},
    {"if-none-match", ""},
    {"last-modified", ""},
    {"link", ""},
    {"location", ""},
    {"referer", ""},
    {"set-cookie", ""},
    {":method", "CONNECT"},
    {":method", "DELETE"},
    {":method", "GET"},
    {":method", "HEAD"},
    {":method", "OPTIONS"},
    {":method", "POST"},
    {":method", "PUT"},
    {":scheme", "http"},
    {":scheme", "https"},
    {":status", "103"},
    {":status", "200"},
    {":status", "304"},
    {":status", "404"},
    {":status", "503"},
    {"accept", "*/*"},
    {"accept", "application/dns-message"},
    {"accept-encoding", "gzip, deflate, br"},
    {"accept-ranges", "bytes"},
    {"access-control-allow-headers", "cache-control"},
    {"access-control-allow-headers", "content-type"},
    {"access-control-allow-origin", "*"},
    {"cache-control", "max-age=0"},
    {"cache-control", "max-age=2592000"},
    {"cache-control", "max-age=604800"},
    {"cache-control", "no-cache"},
    {"cache-control", "no-store"},
    {"cache-control", "public, max-age=31536000"},
    {"content-encoding", "br"},
    {"content-encoding", "gzip"},
    {"content-type", "application/dns-message"},
    {"content-type", "application/javascript"},
    {"content-type", "application/json"},
    {"content-type", "application/x-www-form-urlencoded"},
    {"content-type", "image/gif"},
    {"content-type", "image/jpeg"},
    {"content-type", "image/png"},
    {"content-type", "text/css"},
    {"content-type", "text/html; charset=utf-8"},
    {"content-type", "text/plain"},
    {"content-type", "text/plain;charset=utf-8"},
    {"range", "bytes=0-"},
    {"strict-transport-security", "max-age=31536000"},
    {"strict-transport-security", "max-age=31536000; includesubdomains"},
    {"strict-transport-security", "max-age=31536000; includesubdomains; preload"},
    {"vary", "accept-encoding"},
    {"vary", "origin"},
    {"x-content-type-options", "nosniff"},
    {"x-xss-protection", "1; mode=block"},
    {":status", "100"},
    {":status", "204"},
    {":status", "206"},
    {":status", "302"},
    {":status", "400"},
    {":status", "403"},
    {":status", "421"},
    {":status", "425"},
    {":status", "500"},
    {"accept-language", ""},
    {"access-control-allow-credentials", "FALSE"},
    {"access-control-allow-credentials", "TRUE"},
    {"access-control-allow-headers", "*"},
    {"access-control-allow-methods", "get"},
    {"access-control-allow-methods", "get, post, options"},
    {"access-control-allow-methods", "options"},
    {"access-control-expose-headers", "content-length"},
    {"access-control-request-headers", "content-type"},
    {"access-control-request-method", "get"},
    {"access-control-request-method", "post"},
    {"alt-svc", "clear"},
    {"authorization", ""},
    {"content-security-policy", "script-src 'none'; object-src 'none'; base-uri 'none'"},
    {"early-data", "1"},
    {"expect-ct", ""},
    {"forwarded", ""},
    {"if-range", ""},
    {"origin", ""},
    {"purpose", "prefetch"},
    {"server", ""},
    {"timing-allow-origin", "*"},
    {"upgrade-insecure-requests", "1"},
    {"user-agent", ""},
    {"x-forwarded-for", ""},
    {"x-frame-options", "deny"},
    {"x-frame-options", "sameorigin"},
}};

// A prefixed integer (RFC 7541 section 5.1) in the low `bits` bits of the first byte, whose
// high bits are `flags`.
void PutInt(wire::Bytes& out, uint8_t flags, int bits, uint64_t v) {
  // A value equal to max does not fit the prefix, because all ones there means that more bytes
  // follow. Index 15 with 4 bits and flags 0x50 therefore becomes 0x5f 0x00.
  const uint64_t max = (1u << bits) - 1;
  if (v < max) {
    out.push_back(static_cast<uint8_t>(flags | v));
    return;
  }
  out.push_back(static_cast<uint8_t>(flags | max));
  v -= max;
  // Seven bits go out per byte, lowest first, with the top bit set while more follow. A length of
  // 300 with a 7-bit prefix leaves 173 after max is taken off and is written as 0x7f 0xad 0x01.
  while (v >= 128) {
    out.push_back(static_cast<uint8_t>(0x80 | (v & 0x7f)));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

// A string with its H flag at bit `bits` of the first byte and the length in the bits below.
void PutString(wire::Bytes& out, uint8_t flags, int bits, std::string_view s) {
  const int64_t huffman = huffman::EncodedSize(s);
  // Huffman must be strictly shorter to be used, so a tie or an empty string goes out as plain
  // bytes. The size computed here is also the length written before the coded bytes, so it has to
  // match what Encode returns.
  if (static_cast<size_t>(huffman) < s.size()) {
    PutInt(out, static_cast<uint8_t>(flags | (1u << bits)), bits, static_cast<uint64_t>(huffman));
    auto coded = huffman::Encode(s);
    out.insert(out.end(), coded.begin(), coded.end());
  } else {
    PutInt(out, flags, bits, s.size());
    out.insert(out.end(), s.begin(), s.end());
  }
}

// Reads from a view without copying, so the bytes must outlive the decoder. pos_ never passes the
// end of the data, which the subtraction in String relies on. After a failed read the output
// argument may hold a partial value and must not be used.
class Decoder {
 public:
  explicit Decoder(wire::ByteView data) : data_(data) {}
  bool Done() const { return pos_ == data_.size(); }
  bool Byte(uint8_t& b) {
    if (pos_ >= data_.size()) return false;
    b = data_[pos_++];
    return true;
  }
  // The caller has already consumed the first byte and passes it in, since its high bits chose the
  // field form; only continuation bytes are read here.
  bool Int(uint8_t first, int bits, uint64_t& v) {
    const uint64_t max = (1u << bits) - 1;
    v = first & max;
    if (v < max) return true;
    // At most nine continuation bytes are taken, 63 bits in all, so the sum cannot wrap 64 bits. A
    // tenth byte is refused without being read, and a finished value above 2^62 fails too.
    for (int shift = 0; shift <= 56; shift += 7) {
      uint8_t b = 0;
      if (!Byte(b)) return false;
      v += static_cast<uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return v <= (uint64_t{1} << 62);
    }
    return false;
  }
  bool String(uint8_t first, int bits, std::string& out) {
    uint64_t len = 0;
    // The length is compared with the bytes left instead of being added to pos_, so a huge length
    // cannot wrap around and pass.
    if (!Int(first, bits, len) || len > data_.size() - pos_) return false;
    auto raw = data_.subspan(pos_, static_cast<size_t>(len));
    pos_ += static_cast<size_t>(len);
    if (first & (1u << bits)) {
      auto decoded = huffman::Decode(raw);
      if (!decoded) return false;
      out = std::move(*decoded);
    } else {
      out.assign(raw.begin(), raw.end());
    }
    return true;
  }

 private:
  wire::ByteView data_;
  size_t pos_ = 0;
};

Error Failed(std::string_view what) { return Error("qpack: " + std::string(what)); }

}  // namespace

wire::Bytes EncodeFieldSection(std::span<const Field> fields) {
  wire::Bytes out = {0x00, 0x00};  // Required Insert Count 0, Delta Base 0
  for (const auto& f : fields) {
    int exact = -1, name_only = -1;
    // Entries with one name are not all adjacent, so the scan goes on after a name match until the
    // value matches too. Status 204 is found at 64 although the first :status is 24; status 201
    // matches no value and falls back to name index 24.
    for (size_t i = 0; i < kStatic.size(); ++i) {
      if (kStatic[i].name != f.name) continue;
      if (name_only < 0) name_only = static_cast<int>(i);
      if (kStatic[i].value == f.value) {
        exact = static_cast<int>(i);
        break;
      }
    }
    if (exact >= 0) {
      PutInt(out, 0xc0, 6, static_cast<uint64_t>(exact));  // indexed field line, static
    } else if (name_only >= 0) {
      PutInt(out, 0x50, 4, static_cast<uint64_t>(name_only));  // literal with static name reference
      PutString(out, 0x00, 7, f.value);
    } else {
      // The name's Huffman flag is 0x08 and its length has only three bits, so a coded name of
      // seven bytes or more needs continuation bytes.
      PutString(out, 0x20, 3, f.name);  // literal with literal name
      PutString(out, 0x00, 7, f.value);
    }
  }
  return out;
}

Result<std::vector<Field>> DecodeFieldSection(wire::ByteView data, size_t max_size) {
  Decoder d(data);
  uint8_t b = 0;
  uint64_t ric = 0, base = 0;
  if (!d.Byte(b) || !d.Int(b, 8, ric)) return Fail(Failed("field section prefix truncated"));
  if (ric != 0) return Fail(Failed("dynamic table reference, but its capacity is 0"));
  // The sign bit and the base are read only to move past them: they matter only to dynamic
  // references, which are refused below.
  if (!d.Byte(b) || !d.Int(b, 7, base)) return Fail(Failed("field section prefix truncated"));
  std::vector<Field> fields;
  size_t size = 0;
  while (!d.Done()) {
    // Cannot fail, because Done was false just before.
    d.Byte(b);
    Field f;
    uint64_t index = 0;
    // The forms are told apart by the highest set bit, so these tests must stay in this order.
    if (b & 0x80) {
      if ((b & 0x40) == 0) return Fail(Failed("dynamic table reference, but its capacity is 0"));
      if (!d.Int(b, 6, index) || index >= kStatic.size()) return Fail(Failed("bad static index"));
      f = {std::string(kStatic[index].name), std::string(kStatic[index].value)};
    } else if (b & 0x40) {
      if ((b & 0x10) == 0) return Fail(Failed("dynamic table reference, but its capacity is 0"));
      if (!d.Int(b, 4, index) || index >= kStatic.size()) return Fail(Failed("bad static index"));
      f.name = std::string(kStatic[index].name);
      uint8_t v = 0;
      if (!d.Byte(v) || !d.String(v, 7, f.value)) return Fail(Failed("bad field value"));
    } else if (b & 0x20) {
      uint8_t v = 0;
      // The first byte does double duty: its low four bits are already the name's Huffman flag and
      // the start of its length.
      if (!d.String(b, 3, f.name) || !d.Byte(v) || !d.String(v, 7, f.value)) return Fail(Failed("bad literal field"));
    } else {
      return Fail(Failed("post-base reference, but the dynamic table is empty"));
    }
    // The extra 32 bounds the number of fields as well as their text: under the default limit of
    // 64 KiB at most 2048 fields pass, even if they are empty.
    size += f.name.size() + f.value.size() + 32;
    if (size > max_size) return Fail(Failed("field section too large"));
    fields.push_back(std::move(f));
  }
  return fields;
}

}  // namespace zelk::quic::qpack
