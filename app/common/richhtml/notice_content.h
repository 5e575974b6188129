// The notice centre's own reading of a notice's content: Markdown when any of its marks shows
// (a heading, emphasis, a link or image, a list item, a rule, code, a quotation or a table
// row, on a line of its own where the mark needs one), else HTML when it holds a tag, else one
// paragraph of the text as written.
#pragma once

#include <string>

namespace zelk::app::richhtml {

bool isNoticeMarkdown(const std::string& content);
std::string noticeContentToHtml(const std::string& content);

}  // namespace zelk::app::richhtml
