// The kernel's identity: its version (REST version route, default User-Agent, self-updater)
// and its name (client identification texts, the process of the kernel's own connections).
#pragma once

#include <string_view>

namespace zelk::api {

inline constexpr std::string_view Version = "1.10.0";
inline constexpr std::string_view Name = "pardus";

// Used by proxy groups and the core when no test URL is configured; answers with status 204.
inline constexpr std::string_view DefaultTestURL = "https://www.gstatic.com/generate_204";

}  // namespace zelk::api
