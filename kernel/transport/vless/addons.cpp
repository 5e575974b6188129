/*
 * Writes Addons as text and converts them to and from the protobuf wire form without generated
 * message classes. Marshal builds the message field by field from tag, length and bytes, and
 * Unmarshal walks the fields with a protowire reader.
 */
#include "kernel/transport/vless/addons.h"

#include <fmt/format.h>

#include "kernel/common/protowire/reader.h"

namespace zelk::vless {
namespace {

constexpr uint32_t kFlowField = 1;
constexpr uint32_t kSeedField = 2;

// Seven bits per byte, lowest first, with 0x80 set while more follow: 300 gives AC 02. A value
// under 0x80, zero included, takes one byte.
void PutVarint(std::vector<std::byte>& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(std::byte((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(std::byte(v));
}

// The tag is the field number shifted left by three plus the wire type, 2 for bytes: 0x0A for the
// flow, 0x12 for the seed.
void PutBytes(std::vector<std::byte>& out, uint32_t field, std::span<const std::byte> bytes) {
  if (bytes.empty()) return;
  PutVarint(out, (uint64_t{field} << 3) | uint64_t(protowire::WireType::kBytes));
  PutVarint(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// A quoted text-form string: printable ASCII as is, the rest as octal escapes.
void Quote(std::string& out, std::span<const std::byte> bytes) {
  out.push_back('"');
  for (auto b : bytes) {
    auto c = static_cast<unsigned char>(b);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else {
      // Three digits even for small values, so that a digit following in the text is not taken
      // into the escape: byte 1 gives \001.
      out += fmt::format("\\{:03o}", c);
    }
  }
  out.push_back('"');
}

}  // namespace

std::string Addons::String() const {
  std::string out;
  if (!Flow.empty()) {
    out += "Flow:";
    Quote(out, std::as_bytes(std::span(Flow)));
  }
  if (!Seed.empty()) {
    if (!out.empty()) out.push_back(' ');
    out += "Seed:";
    Quote(out, Seed);
  }
  return out;
}

std::vector<std::byte> Addons::Marshal() const {
  std::vector<std::byte> out;
  PutBytes(out, kFlowField, std::as_bytes(std::span(Flow)));
  PutBytes(out, kSeedField, Seed);
  return out;
}

Result<Addons> Addons::Unmarshal(std::span<const std::byte> data) {
  Addons a;
  protowire::Reader r(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  while (!r.Done()) {
    auto f = r.Next();
    if (!f) return Fail(f.error());
    // Comes before the type check, so an unknown field may have another wire type.
    if (f->Number != kFlowField && f->Number != kSeedField) continue;
    if (f->Type != protowire::WireType::kBytes) return Failf("field {} has wire type {}", f->Number, int(f->Type));
    if (f->Number == kFlowField) {
      // Replaces what an earlier field of the same number gave: the last one wins.
      a.Flow.assign(f->Bytes);
    } else {
      auto b = std::as_bytes(std::span(f->Bytes));
      a.Seed.assign(b.begin(), b.end());
    }
  }
  return a;
}

}  // namespace zelk::vless
