#include "app/common/utils/sensitive.h"

#include <array>
#include <cstdio>
#include <regex>

namespace zelk::ui {
namespace {

bool PrivateIpv4(const std::array<int, 4>& o) {
  return o[0] == 10 || o[0] == 127 || o[0] == 0 || (o[0] == 172 && o[1] >= 16 && o[1] <= 31) ||
         (o[0] == 192 && o[1] == 168) || (o[0] == 169 && o[1] == 254) || (o[0] == 100 && o[1] >= 64 && o[1] <= 127);
}

// Replaces every match of the pattern by what the function makes of it.
template <class F>
std::string ReplaceEach(const std::string& text, const std::regex& pattern, F replace) {
  std::string out;
  auto last = text.cbegin();
  for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) {
    out.append(last, (*it)[0].first);
    out += replace(*it);
    last = (*it)[0].second;
  }
  out.append(last, text.cend());
  return out;
}

}  // namespace

std::string filterSensitiveDomains(std::string_view input) {
  static const std::regex url(R"((https?|wss?)://[^\s/?#"']+)", std::regex::icase);
  static const std::regex ipv6(R"(\[[0-9A-Fa-f:.]*:[0-9A-Fa-f:.]*\])");
  static const std::regex ipv4(R"(\b(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})\b)");
  static const std::regex domain(R"(\b((?:[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?\.)+)([A-Za-z]{2,63})\b)");
  std::string text(input);
  text = ReplaceEach(text, url, [](const std::smatch& m) { return m[1].str() + "://****"; });
  text = ReplaceEach(text, ipv6, [](const std::smatch&) { return std::string("[****]"); });
  text = ReplaceEach(text, ipv4, [](const std::smatch& m) {
    std::array<int, 4> o{};
    for (int i = 0; i < 4; ++i) o[i] = std::stoi(m[i + 1].str());
    if (o[0] > 255 || o[1] > 255 || o[2] > 255 || o[3] > 255 || PrivateIpv4(o)) return m[0].str();
    return m[1].str() + ".****";
  });
  // A domain keeps its first character and its top-level label: "e****.com".
  return ReplaceEach(text, domain, [](const std::smatch& m) { return m[1].str().substr(0, 1) + "****." + m[2].str(); });
}

}  // namespace zelk::ui
