/*
 * Numbers repeated proxy names and makes up host names and browser agents. Names depend on the
 * register the caller passes in again and again, while hosts and agents are drawn afresh on each
 * call. A host starts as UUID bytes, becomes URL-safe text and is then cut into a fixed shape.
 */
#include "kernel/common/convert/names.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "kernel/common/utils/random.h"
#include "kernel/common/utils/uuid.h"

namespace zelk::convert {
namespace {

std::size_t RandomIndex(std::size_t n) { return std::size_t(utils::FastRandomBelow(n)); }

// Five groups of three bytes give 20 characters and the last byte two more, so the result has 22
// and no padding.
std::string EncodeRawURL(const std::array<uint8_t, 16>& bytes) {
  static constexpr std::string_view kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(kURL[v >> s & 63]);
  }
  // 16 bytes leave one: two sextets.
  const uint32_t v = bytes[i] << 16;
  out.push_back(kURL[v >> 18 & 63]);
  out.push_back(kURL[v >> 12 & 63]);
  return out;
}

}  // namespace

std::string uniqueName(NameRegister& names, const std::string& name) {
  auto [it, inserted] = names.try_emplace(name, 0);
  if (inserted) return name;
  // The first use stored 0, so the second one gets 01.
  ++it->second;
  return fmt::format("{}-{:02d}", name, it->second);
}

std::string_view RandomUserAgent() { return kUserAgents[RandomIndex(kUserAgents.size())]; }

std::string RandHost() {
  std::string s = EncodeRawURL(utils::NewUUIDV4().Bytes());
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::erase_if(s, [](char c) { return c == '-' || c == '_'; });
  // Too few letters left (15 or more of 22 were signs) only in theory: pad with letters so the
  // shape stays the same.
  while (s.size() < 8) s.push_back('x');
  // For abcdefghijklmnopqrstuv this gives abc---gh-opqrstuv. The padding above keeps size() - 8
  // from wrapping around.
  std::string host =
      s.substr(0, 3) + "---" + s.substr(std::min<std::size_t>(6, s.size()), 2) + "-" + s.substr(s.size() - 8);
  host += kCDNSuffixes[RandomIndex(kCDNSuffixes.size())];
  return host;
}

// Only the first value is looked at; if it is empty, the whole list is replaced.
void SetUserAgent(Header& header) {
  if (auto it = header.find("User-Agent"); it != header.end() && !it->second.empty() && !it->second.front().empty()) {
    return;
  }
  header["User-Agent"] = {std::string(RandomUserAgent())};
}

}  // namespace zelk::convert
