// Which notice bodies the notice reader takes for Markdown: one of its marks where the mark
// stands (a heading or list item at a line's start), not a lone star or a dotted number.
#include "app/common/richhtml/notice_content.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace zelk::app::richhtml {
namespace {

TEST(NoticeContent, WhichBodiesAreMarkdown) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},
      {"   \n ", false},
      {"Maintenance tonight from 2 to 4.", false},
      {"<p>Hello <b>all</b></p>", false},
      {"# Title", true},
      {"####### seven", false},
      {"a **bold** word", true},
      {"an *emphasis* here", true},
      {"see [the page](https://example.com)", true},
      {"![logo](https://example.com/a.png)", true},
      {"- item", true},
      {"+ item", true},
      {"1. first", true},
      {"text\n---", true},
      {"```\ncode\n```", true},
      {"run `ls`", true},
      {"> quoted", true},
      {"| a | b |", true},
      {"5 * 3 = 15", false},
      {"price: 10.5 USD", false},
  };
  for (const auto& [content, markdown] : cases) EXPECT_EQ(isNoticeMarkdown(content), markdown) << content;
}

}  // namespace
}  // namespace zelk::app::richhtml
