/*
 * Gives both back ends their command runner and the values they write into rules. Run is for steps
 * whose failure should show in the log, RunQuiet for those where failure is an ordinary answer.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cctype>

#include "kernel/common/cmd/cmd.h"
#include "kernel/common/log/log.h"
#include "kernel/component/firewall/rules.h"

namespace zelk::firewall {

const std::vector<std::string_view>& LocalNetworks() {
  static const std::vector<std::string_view> nets = {
      "0.0.0.0/8",       "10.0.0.0/8",     "100.64.0.0/10", "127.0.0.0/8",    "169.254.0.0/16",
      "172.16.0.0/12",   "192.0.0.0/24",   "192.0.2.0/24",  "192.88.99.0/24", "192.168.0.0/16",
      "198.51.100.0/24", "203.0.113.0/24", "224.0.0.0/4",   "240.0.0.0/4",    "255.255.255.255/32"};
  return nets;
}

bool Run(const std::vector<std::string>& argv) {
  log::Debugln("[IPTABLES] {}", fmt::join(argv, " "));
  auto r = cmd::Exec(argv);
  if (!r) log::Warnln("[IPTABLES] exec cmd: {}", r.error().Message());
  return r.has_value();
}

bool RunQuiet(const std::vector<std::string>& argv, std::string* output) {
  auto r = cmd::Exec(argv);
  // On failure `output` keeps what it held before.
  if (r && output != nullptr) *output = std::move(*r);
  return r.has_value();
}

std::string Hex(uint32_t value) { return fmt::format("{:#x}", value); }

// Short, no separators, and nothing a command would read as an option.
bool IsInterfaceName(std::string_view name) {
  // Linux allows 15 characters plus the terminator, so "0123456789abcdef" with 16 is refused.
  if (name.empty() || name.size() > 15 || name.front() == '-' || name == "." || name == "..") return false;
  for (char c : name) {
    // The cast matters because isalnum is undefined for negative values. Quotes, spaces and
    // newlines fail here, which lets NftScript put the name in quotes unescaped.
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

}  // namespace zelk::firewall
