/*
 * Picks the text after "error: " out of pushed log lines that name both the proxy and the target,
 * in the order Pushed() gives them.
 */
#include "tests/outbound/dial_errors.h"

namespace zelk::testing {

std::vector<std::string> DialErrors(const CoreSession& s, const std::string& proxy, const std::string& target) {
  std::vector<std::string> out;
  const std::string marker = " --> " + target + " error: ";
  for (const auto& batch : s.Pushed()) {
    for (const auto& m : batch["arguments"]) {
      if (m["type"] != "log") continue;
      const std::string line = m["data"].value("Payload", "");
      const size_t at = line.find(marker);
      // The space after the name keeps proxy "ss" from matching a line about "ssr".
      if (line.find("dial " + proxy + " ") != std::string::npos && at != std::string::npos) {
        out.push_back(line.substr(at + marker.size()));
      }
    }
  }
  return out;
}

}  // namespace zelk::testing
