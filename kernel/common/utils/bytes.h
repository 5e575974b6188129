// Views of text as bytes and back, for code that moves text through byte interfaces.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace zelk::utils {

inline std::span<const std::byte> AsBytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

inline std::string_view AsText(std::span<const std::byte> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

inline std::string AsString(std::span<const std::byte> b) { return std::string(AsText(b)); }

}  // namespace zelk::utils
