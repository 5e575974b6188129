// Small text helpers of the helper: UTF-8 checks for values that come from the operating
// system (paths, environment, command output) and white-space trimming.
#pragma once

#include <string>
#include <string_view>

namespace zelk::hub {

bool IsValidUtf8(std::string_view bytes);
// The bytes as text, each invalid UTF-8 sequence replaced by U+FFFD.
std::string LossyUtf8(std::string_view bytes);
// Without ASCII white space at both ends.
std::string_view TrimSpace(std::string_view s);

}  // namespace zelk::hub
