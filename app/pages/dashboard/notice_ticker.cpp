#include "app/pages/dashboard/notice_ticker.h"

#include <algorithm>
#include <cmath>
#include <regex>

namespace zelk::app::dashboard {

std::string stripNoticeHtml(const std::string& text) {
  static const std::regex kTag("<[^>]*>"), kSpace(R"(\s+)");
  std::string out = std::regex_replace(std::regex_replace(text, kTag, " "), kSpace, " ");
  const auto b = out.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  return out.substr(b, out.find_last_not_of(' ') - b + 1);
}

std::optional<std::string> newestNoticeText(const ui::Json& notices) {
  if (!notices.is_array() || notices.empty() || !notices.front().is_object()) return std::nullopt;
  const auto it = notices.front().find("content");
  if (it == notices.front().end() || !it->is_string()) return std::nullopt;
  std::string text = stripNoticeHtml(it->get<std::string>());
  if (text.empty()) return std::nullopt;
  return text;
}

int64_t noticeMarqueeCycleMillis(double cycleWidth) {
  return std::clamp<int64_t>(std::llround(cycleWidth * 35), 45'000, 180'000);
}

}  // namespace zelk::app::dashboard
