/*
 * Turns two environment variables into the owner's user and group IDs. A value passes through
 * lookup, UTF-8 check, trimming, decimal parsing and the refusal of 0. A failure gains a message
 * naming the variable on its way out, with the earlier error kept as its cause.
 */
#include "helper/service/hub/owner.h"

#include <fmt/format.h>

#include <cstdlib>

#include "helper/service/hub/text.h"

namespace zelk::hub {

EnvLookup ProcessEnv() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    // Copied at once, because a later change to the environment may invalidate the pointer from
    // getenv.
    return std::string(v);
  };
}

HelperResult<uint32_t> ParseU32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return HelperFail("cannot parse a number from empty text");
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return HelperFail("invalid digit in number");
    // The limit is tested after each digit, so the 64-bit value cannot wrap however long the text
    // is: 4294967296 fails at its last digit, as 429496729 * 10 + 6.
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > UINT32_MAX) return HelperFail("number too large for an unsigned 32-bit ID");
  }
  return static_cast<uint32_t>(value);
}

HelperResult<uint32_t> parse_owner_id(std::string_view text) {
  auto n = ParseU32(TrimSpace(text));
  if (!n) return HelperFail(std::move(n.error()).Context("expected an unsigned ID"));
  // Catches "+0" and "000" too, as the test is on the number.
  if (*n == 0) return HelperFail("expected a non-root ID");
  return *n;
}

HelperResult<uint32_t> read_id_env(const char* name, const EnvLookup& env) {
  std::optional<std::string> value = env(name);
  if (!value) {
    return HelperFail(HelperError("environment variable not present").Context(fmt::format("{} is not set", name)));
  }
  if (!IsValidUtf8(*value)) {
    return HelperFail(
        HelperError("environment variable is not valid UTF-8").Context(fmt::format("{} is not set", name)));
  }
  auto id = parse_owner_id(*value);
  if (!id) return HelperFail(std::move(id.error()).Context(fmt::format("{} is not a usable ID", name)));
  return *id;
}

HelperResult<OwnerIdentity> owner_from_env(const EnvLookup& env) {
  auto uid = read_id_env(kOwnerUidVar, env);
  if (!uid) return HelperFail(std::move(uid.error()));
  auto gid = read_id_env(kOwnerGidVar, env);
  if (!gid) return HelperFail(std::move(gid.error()));
  return OwnerIdentity{*uid, *gid};
}

}  // namespace zelk::hub
