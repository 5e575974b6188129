#include "app/pages/dashboard/notice_ticker.h"

#include <algorithm>
#include <cmath>

#include "app/common/utils/text.h"

namespace zelk::app::dashboard {

std::string stripNoticeHtml(const std::string& text) {
  // One pass: a tag (a '<' to the next '>') or a run of white space becomes one blank between
  // the words it parts, none at the ends.
  std::string out;
  out.reserve(text.size());
  bool blank = false, tags = true;
  for (size_t i = 0; i < text.size(); ++i) {
    if (tags && text[i] == '<') {
      const size_t end = text.find('>', i + 1);
      tags = end != std::string::npos;  // without a '>' no later '<' opens a tag either
      if (tags) {
        blank = true;
        i = end;
        continue;
      }
    }
    if (ui::IsAsciiSpace(text[i])) {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out.push_back(' ');
    blank = false;
    out.push_back(text[i]);
  }
  return out;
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
