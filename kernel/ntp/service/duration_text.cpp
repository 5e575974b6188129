/*
 * Writes a duration with the unit that fits its size: ns, µs or ms below a second, otherwise
 * hours, minutes and seconds.
 */
#include "kernel/ntp/service/duration_text.h"

#include <cstdint>

#include <fmt/format.h>

namespace zelk::ntp::service {
namespace {

// whole.fraction of v / scale (scale a power of ten), the fraction without trailing zeros.
std::string Scaled(uint64_t v, uint64_t scale, int digits) {
  std::string out = fmt::format("{}", v / scale);
  // Padding keeps leading zeros: 1'050'000 ns in ms leaves 50000, padded to "050000" and trimmed
  // to "05", so "1.05".
  std::string frac = fmt::format("{:0{}}", v % scale, digits);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  if (!frac.empty()) out += "." + frac;
  return out;
}

}  // namespace

std::string DurationText(std::chrono::nanoseconds d) {
  const int64_t ns = d.count();
  if (ns == 0) return "0s";
  const std::string sign = ns < 0 ? "-" : "";
  // Negated as unsigned, because the smallest int64_t has no positive counterpart.
  const uint64_t u = ns < 0 ? uint64_t{0} - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  if (u < 1'000) return fmt::format("{}{}ns", sign, u);
  if (u < 1'000'000) return sign + Scaled(u, 1'000, 3) + "µs";
  if (u < 1'000'000'000) return sign + Scaled(u, 1'000'000, 6) + "ms";
  const uint64_t secs = u / 1'000'000'000;
  std::string out = sign;
  if (secs >= 3600) out += fmt::format("{}h", secs / 3600);
  // Tests the total seconds, so a full hour keeps its "0m".
  if (secs >= 60) out += fmt::format("{}m", secs / 60 % 60);
  return out + Scaled(secs % 60 * 1'000'000'000 + u % 1'000'000'000, 1'000'000'000, 9) + "s";
}

}  // namespace zelk::ntp::service
