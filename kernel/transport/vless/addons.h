// The addons a VLESS request carries: a protocol-buffers message (proto3) with the flow name
// (field 1) and a seed (field 2, never filled by the client), in the standard binary form.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/common/errors/error.h"

namespace zelk::vless {

// The one flow the client names.
inline constexpr std::string_view XRV = "xtls-rprx-vision";

struct Addons {
  std::string Flow;
  std::vector<std::byte> Seed;

  void Reset() { *this = Addons(); }
  // The protobuf text form: Flow:"..." Seed:"..." (empty fields left out).
  std::string String() const;
  // The binary encoding: empty fields are left out, so only a flow gives 0x0A, length, name.
  std::vector<std::byte> Marshal() const;
  // Takes the known fields of an encoded message, skipping unknown ones; malformed wire
  // data or a field of the wrong wire type fails.
  static Result<Addons> Unmarshal(std::span<const std::byte> data);

  friend bool operator==(const Addons&, const Addons&) = default;
};

// Null-safe getters: empty for an absent message.
inline std::string_view GetFlow(const Addons* a) { return a ? std::string_view(a->Flow) : std::string_view(); }
inline std::span<const std::byte> GetSeed(const Addons* a) {
  return a ? std::span<const std::byte>(a->Seed) : std::span<const std::byte>();
}

}  // namespace zelk::vless
