// The owner: the one user the helper serves, recorded in the service unit at installation and
// read back from the environment the unit sets.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "helper/service/hub/error.h"

namespace zelk::hub {

inline constexpr const char* kOwnerUidVar = "ZELKCLOUD_HELPER_OWNER_UID";
inline constexpr const char* kOwnerGidVar = "ZELKCLOUD_HELPER_OWNER_GID";

struct OwnerIdentity {
  uint32_t uid = 0;
  uint32_t gid = 0;
  friend bool operator==(const OwnerIdentity&, const OwnerIdentity&) = default;
};

// Reads one environment variable: its value, or nullopt when it is absent. The default reads
// the process environment.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
EnvLookup ProcessEnv();

// An unsigned 32-bit decimal number, one leading "+" allowed (0 included).
HelperResult<uint32_t> ParseU32(std::string_view text);

// A user or group id: trimmed, unsigned 32-bit decimal, never 0.
HelperResult<uint32_t> parse_owner_id(std::string_view text);
// The id in the named variable; absent or non-UTF-8 values count as not set.
HelperResult<uint32_t> read_id_env(const char* name, const EnvLookup& env = ProcessEnv());
// The owner from ZELKCLOUD_HELPER_OWNER_UID, then ZELKCLOUD_HELPER_OWNER_GID.
HelperResult<OwnerIdentity> owner_from_env(const EnvLookup& env = ProcessEnv());

}  // namespace zelk::hub
