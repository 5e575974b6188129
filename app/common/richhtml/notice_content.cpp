/*
 * Sorts a notice body into Markdown, HTML or plain text and returns HTML for it. Markdown is
 * tested first, so a body with both a mark and a tag goes through markdownToHtml.
 */
#include "app/common/richhtml/notice_content.h"

#include <re2/re2.h>

#include <memory>
#include <vector>

#include "app/common/richhtml/rich_html_data.h"
#include "app/common/utils/text.h"

namespace zelk::app::richhtml {
namespace {

// A tag anywhere, as the content kind reads it.
bool HasTag(const std::string& text) {
  // A letter must follow the bracket, so a less-than sign before a digit or space is no tag.
  static const RE2 tag(R"((?i)<[a-zA-Z][\s\S]*?>)");
  return RE2::PartialMatch(text, tag);
}

}  // namespace

bool isNoticeMarkdown(const std::string& content) {
  if (ui::Trim(content).empty()) return false;
  // Compiled on the first call and kept for the life of the process.
  static const auto* const kMarks = [] {
    auto* marks = new std::vector<std::unique_ptr<RE2>>;
    for (const char* p : {R"((?m)^#{1,6}\s)", R"(\*\*.*\*\*)", R"(\*[^*\n]+\*)", R"(\[.*?\]\(.*?\))",
                          R"(!\[.*?\]\(.*?\))", R"((?m)^[-*+]\s)", R"((?m)^\d+\.\s)", R"((?m)^---+$)", R"((?m)^```)",
                          R"(`[^`]+`)", R"((?m)^>\s)", R"((?m)^\|.*\|$)"}) {
      marks->push_back(std::make_unique<RE2>(p));
    }
    return marks;
  }();
  for (const auto& mark : *kMarks) {
    if (RE2::PartialMatch(content, *mark)) return true;
  }
  return false;
}

std::string noticeContentToHtml(const std::string& content) {
  if (isNoticeMarkdown(content)) return richhtml::markdownToHtml(content);
  if (HasTag(content)) return content;
  return "<p>" + content + "</p>";
}

}  // namespace zelk::app::richhtml
