/*
 * Builds the environment for a program start in two steps. CoreEnvironment copies the entries into
 * strings of its own and edits or appends the tunables entry; EnvironmentPointers then lays a
 * null-terminated array of pointers over those strings. The array owns nothing, so the strings
 * must stay alive and unchanged while it is in use.
 */
#include "kernel/common/posix/core_environment.h"

#include <string_view>

namespace zelk::posix {
namespace {

constexpr std::string_view kTunablesPrefix = "GLIBC_TUNABLES=";

// Whether the colon-separated list of name=value pairs sets `name`.
bool Names(std::string_view list, std::string_view name) {
  while (!list.empty()) {
    const size_t colon = list.find(':');
    const std::string_view pair = list.substr(0, colon);
    // The whole name up to '=' is compared, so a longer name with the same beginning does not
    // count. A pair without '=' is compared as a whole.
    if (pair.substr(0, pair.find('=')) == name) return true;
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return false;
}

}  // namespace

std::vector<std::string> CoreEnvironment(const char* const* env) {
  const std::string setting = std::string(kTcacheCountTunable) + "=" + kCoreTcacheCount;
  std::vector<std::string> out;
  bool seen = false;
  for (; env && *env; ++env) {
    std::string entry = *env;
    // Only the first GLIBC_TUNABLES entry is looked at; a later duplicate is copied unchanged.
    if (!seen && std::string_view(entry).starts_with(kTunablesPrefix)) {
      seen = true;
      const std::string_view list = std::string_view(entry).substr(kTunablesPrefix.size());
      // The colon is left out for an empty list, which would otherwise start with an empty pair.
      // `list` points into `entry`, so it must not be used after this append, which may move the
      // text.
      if (!Names(list, kTcacheCountTunable)) entry += list.empty() ? setting : ":" + setting;
    }
    out.push_back(std::move(entry));
  }
  if (!seen) out.push_back(std::string(kTunablesPrefix) + setting);
  return out;
}

std::vector<char*> EnvironmentPointers(std::vector<std::string>& entries) {
  std::vector<char*> out;
  out.reserve(entries.size() + 1);
  for (auto& e : entries) out.push_back(e.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace zelk::posix
