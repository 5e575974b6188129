// What the dashboard's scrolling notice bar scrolls and how fast: the newest notice's text
// without its tags and with its white space collapsed, and the length of one scroll cycle.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/common/error/error.h"

namespace zelk::app::dashboard {

// Every tag becomes one blank, every run of white space one blank, the ends trimmed; entities
// and Markdown marks stay as written.
std::string stripNoticeHtml(const std::string& text);

// The cleaned "content" of the first (newest) notice; none for an empty list, a first notice
// without content or a text that cleans to nothing.
std::optional<std::string> newestNoticeText(const ui::Json& notices);

// The gap between the two copies of the scrolling text.
inline constexpr double kNoticeMarqueeGap = 48;
// One cycle: 35 ms a pixel of text and gap, within 45 s .. 180 s.
int64_t noticeMarqueeCycleMillis(double cycleWidth);

}  // namespace zelk::app::dashboard
