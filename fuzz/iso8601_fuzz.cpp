// A date and time text as the models read them (a connection's start and a provider's update
// time from the core, a profile's last update). Whatever reads must give the same instant back from its own formatted
// form, and the same instant again with "Z" written as "+00:00".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/common/json/json_reader.h"
#include "fuzz/check.h"

namespace {

using zelk::ui::FormatIso8601;
using zelk::ui::ParseIso8601;

// The instants whose formatted text has a four-digit year.
bool FourDigitYear(int64_t millis) {
  static const int64_t first = *ParseIso8601("0000-01-01T00:00:00Z");
  static const int64_t last = *ParseIso8601("9999-12-31T23:59:59.999Z");
  return millis >= first && millis <= last;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<int64_t> at = ParseIso8601(text);
  if (!at) return 0;
  if (FourDigitYear(*at)) {
    const std::string formatted = FormatIso8601(*at);
    ZELK_FUZZ_CHECK(ParseIso8601(formatted) == at, "the formatted instant reads back the same");
  }
  if (!text.empty() && (text.back() == 'Z' || text.back() == 'z')) {
    const std::string offset = std::string(text.substr(0, text.size() - 1)) + "+00:00";
    ZELK_FUZZ_CHECK(ParseIso8601(offset) == at, "Z and +00:00 name the same instant");
  }
  return 0;
}
