/*
 * Reads usage figures out of a header text and writes them back out as JSON. NewSubscriptionInfo
 * lowercases the text, drops its blanks and walks it piece by piece, handing what follows each "="
 * to ParseValue. A field keeps its 0 when its pair is absent or unreadable, and a repeated key
 * keeps its last readable value.
 */
#include "kernel/adapter/provider/subscription_info.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <string>

#include "kernel/common/errors/error.h"
#include "kernel/common/log/log.h"

namespace zelk::adapter::provider {
namespace {

Result<int64_t> ParseValue(std::string_view v) {
  int64_t i = 0;
  auto r = std::from_chars(v.data(), v.data() + v.size(), i);
  if (r.ec == std::errc() && r.ptr == v.data() + v.size()) return i;
  double f = 0;
  auto rf = std::from_chars(v.data(), v.data() + v.size(), f);
  // A plain integer was tried first, so this path serves text such as "1.5e3", giving 1500. The
  // finite and range checks must come before the cast, which is undefined for values int64_t
  // cannot hold; 2^63 itself is already one too large.
  if (rf.ec == std::errc() && rf.ptr == v.data() + v.size() && std::isfinite(f) && std::trunc(f) >= -0x1p63 &&
      std::trunc(f) < 0x1p63) {
    return static_cast<int64_t>(std::trunc(f));
  }
  return Failf("failed to parse value '{}'", v);
}

}  // namespace

SubscriptionInfo NewSubscriptionInfo(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (char c : text) {
    if (c != ' ') s.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  SubscriptionInfo info;
  // This view and those cut from it point into s, which must stay unchanged during the loop.
  std::string_view rest = s;
  while (true) {
    auto semi = rest.find(';');
    std::string_view piece = rest.substr(0, semi);
    if (auto eq = piece.find('='); eq != std::string_view::npos) {
      std::string_view key = piece.substr(0, eq);
      auto value = ParseValue(piece.substr(eq + 1));
      if (!value) {
        log::Warnln("[Provider] get subscription-userinfo: {}", value.error().Message());
      } else if (key == "upload") {
        info.Upload = *value;
      } else if (key == "download") {
        info.Download = *value;
      } else if (key == "total") {
        info.Total = *value;
      } else if (key == "expire") {
        info.Expire = *value;
      }
    }
    if (semi == std::string_view::npos) break;
    rest = rest.substr(semi + 1);
  }
  return info;
}

void to_json(nlohmann::ordered_json& j, const SubscriptionInfo& s) {
  j = nlohmann::ordered_json{{"Upload", s.Upload}, {"Download", s.Download}, {"Total", s.Total}, {"Expire", s.Expire}};
}

}  // namespace zelk::adapter::provider
