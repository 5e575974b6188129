// The checks and reply texts of the realm API that need no session state: address lists,
// hex fields, bearer tokens, the client IP and the JSON replies.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace zelk::hysteria2_realm {

inline constexpr int kTTLSeconds = 60;
inline constexpr size_t kMaxAddresses = 8;
inline constexpr size_t kBodyLimit = 4096;

// A reply of the API: the status and the body (empty for 204).
struct Reply {
  int status = 200;
  std::string body;
};

// The validation error's text, nothing when the list is acceptable.
std::optional<std::string> validateAddresses(const std::vector<std::string>& addresses);
// `name` must be `length` hexadecimal characters of either case.
std::optional<std::string> validateHexField(std::string_view name, std::string_view value, size_t length);

// The token of an "Authorization" value that begins with exactly "Bearer "; "" otherwise.
std::string bearer(std::string_view authorization);
// Equal texts, compared in time that does not depend on where they differ.
bool tokenEqual(std::string_view a, std::string_view b);

// The client IP: the first entry of the trusted proxy header when it holds an IP, else the
// host of the connection's remote address; canonical text, IPv4-mapped written as IPv4.
std::string clientIP(std::string_view proxyHeaderValue, std::string_view remoteAddr);

// Compact JSON with sorted keys and <, > and & escaped as \u003c, \u003e and \u0026.
std::string encodeJSON(const nlohmann::json& value);
Reply writeJSON(int status, const nlohmann::json& value);
Reply writeErr(int status, std::string_view code, std::string_view message);

// A session id: 16 random bytes as 32 lower-case hexadecimal characters.
std::string randToken();

}  // namespace zelk::hysteria2_realm
