// How ppanel replies are read: the envelope ("code", "data", "message"/"msg"), tolerant
// number and truth readers, and the ppanel site configuration reshaped into the v2board guest
// configuration the pages know. None of these fail on malformed input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/common/error/error.h"

namespace zelk::app::davive {

// The payload as a list: "data" itself, or its "list", "announcements" or first list of objects.
std::optional<ui::Json> listFromEnvelope(const ui::Json& body);
std::optional<ui::Json> mapFromEnvelope(const ui::Json& body);
// Integers, truncated numbers, decimal texts and booleans; none otherwise.
std::optional<int64_t> ni(const ui::Json& value);
bool truthy(const ui::Json& value);
std::string apiPathPrefixFromBase(const std::string& base);

struct CaptchaFlags {
  std::string type;
  bool picture = false;
  bool turnstile = false;
};
CaptchaFlags resolveVerifyCaptchaFlags(const ui::Json& verify, const ui::Json& site, bool enabled);

// The v2board "guest/comm/config" map of a ppanel site configuration's "data".
ui::Json siteConfigDataToLegacyCommConfig(const ui::Json& site);

}  // namespace zelk::app::davive
