// A panel's notice as the dashboard reads it: each line's Markdown shape, the body as HTML and
// as the dialog's blocks, and the notice bar's text. Every block of markup of a UTF-8 notice must
// be markup Pango takes; the hand-written scans must read as the regular expressions they
// replaced, on inputs up to 2 KiB (the expressions recurse once a character and would exhaust
// the stack themselves).
#include <glib.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>

#include "app/pages/dashboard/notice_markup.h"
#include "app/pages/dashboard/notice_markup_regex.h"
#include "app/pages/dashboard/notice_markup_scan.h"
#include "app/pages/dashboard/notice_ticker.h"
#include "fuzz/check.h"

// A namespace of the file's own: the replay compiles several entry files in one unit.
namespace notice_markup_fuzz {

namespace dashboard = zelk::app::dashboard;
namespace scan = dashboard::scan;
namespace regex_form = dashboard::regex_form;

template <class T>
std::optional<std::string> Text(const std::optional<T>& v) {
  if (!v) return std::nullopt;
  return std::string(*v);
}

void CheckLine(const std::string& line) {
  const auto heading = scan::markdownHeading(line);
  const auto expected = regex_form::markdownHeading(line);
  ZELK_FUZZ_CHECK(heading.has_value() == expected.has_value(), "a heading where the expression saw one");
  if (heading) {
    ZELK_FUZZ_CHECK(heading->level == expected->first, "the heading's level");
    ZELK_FUZZ_CHECK(heading->text == expected->second, "the heading's title");
  }
  ZELK_FUZZ_CHECK(scan::isMarkdownRule(line) == regex_form::isMarkdownRule(line), "a rule");
  ZELK_FUZZ_CHECK(Text(scan::markdownQuote(line)) == regex_form::markdownQuote(line), "a quotation");
  ZELK_FUZZ_CHECK(scan::isMarkdownTableRow(line) == regex_form::isMarkdownTableRow(line), "a table row");
  ZELK_FUZZ_CHECK(scan::isMarkdownTableSeparator(line) == regex_form::isMarkdownTableSeparator(line), "a separator");
  ZELK_FUZZ_CHECK(Text(scan::markdownBullet(line)) == regex_form::markdownBullet(line), "a bullet item");
  ZELK_FUZZ_CHECK(Text(scan::markdownNumbered(line)) == regex_form::markdownNumbered(line), "a numbered item");
}

void CheckInput(const std::string& input) {
  const dashboard::NoticePalette palette;
  // A notice arrives in JSON, so as UTF-8: Pango takes no other text.
  const bool utf8 = g_utf8_validate(input.data(), static_cast<gssize>(input.size()), nullptr);
  for (const auto& block : dashboard::htmlToNoticeBlocks(dashboard::noticeHtml(input), palette)) {
    if (utf8 && block.kind == dashboard::NoticeBlock::Kind::markup)
      ZELK_FUZZ_CHECK(dashboard::noticeMarkupText(block.markup).has_value(), "the markup parses");
  }
  const std::string bar = dashboard::stripNoticeHtml(input);
  if (input.size() > 2048) return;
  ZELK_FUZZ_CHECK(bar == regex_form::stripNoticeHtml(input), "the bar's text as the expressions made it");
  ZELK_FUZZ_CHECK(scan::holdsHtmlTag(input) == regex_form::holdsHtmlTag(input), "a tag where the expression saw one");
  ZELK_FUZZ_CHECK(scan::linksAsSpans(input) == regex_form::linksAsSpans(input), "links as the expressions took them");
  // Whole as one line, and line by line as the Markdown reader splits it.
  CheckLine(input);
  std::istringstream lines(input);
  for (std::string line; std::getline(lines, line);) CheckLine(line);
}

}  // namespace notice_markup_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  notice_markup_fuzz::CheckInput(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
