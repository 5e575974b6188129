// A log line as the logs page masks it (the kernel's lines come from another process, the
// application's own carry addresses and responses). The hand-written matchers must mask exactly
// as the regular expressions they replaced; lines longer than 2 KiB are only masked, as the
// expressions recurse once a character and would exhaust the stack themselves.
#include <cstdint>
#include <string>
#include <string_view>

#include "app/common/utils/sensitive.h"
#include "app/common/utils/sensitive_regex.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const std::string masked = zelk::ui::filterSensitiveDomains(line);
  const std::string urls = zelk::ui::filterUrls(line);
  if (size > 2048) return 0;
  ZELK_FUZZ_CHECK(masked == zelk::ui::regex_form::filterSensitiveDomains(line), "masked as the expressions mask");
  ZELK_FUZZ_CHECK(urls == zelk::ui::regex_form::filterUrls(line), "addresses masked as the expression masks them");
  return 0;
}
