#include "app/pages/dashboard/notice_markup_scan.h"

#include "app/common/utils/text.h"

namespace zelk::app::dashboard::scan {
namespace {

using ui::IsAsciiSpace;

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// Whether the text fits on one line: the text of a line ends at a CR or LF.
bool OneLine(std::string_view s) { return s.find_first_of("\r\n") == std::string_view::npos; }

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsAsciiSpace(s[i])) ++i;
  return i;
}

size_t SkipSpaceBack(std::string_view s, size_t end, size_t floor) {
  while (end > floor && IsAsciiSpace(s[end - 1])) --end;
  return end;
}

// The text after a list mark that ends at `mark`: one white space or more, then the rest.
std::optional<std::string_view> ItemText(std::string_view line, size_t mark) {
  if (mark >= line.size() || !IsAsciiSpace(line[mark])) return std::nullopt;
  const std::string_view text = line.substr(SkipSpace(line, mark));
  if (!OneLine(text)) return std::nullopt;
  return text;
}

}  // namespace

std::optional<Heading> markdownHeading(std::string_view line) {
  size_t level = 0;
  while (level < line.size() && line[level] == '#') ++level;
  if (level == 0 || level > 6 || level == line.size() || !IsAsciiSpace(line[level])) return std::nullopt;
  const size_t start = SkipSpace(line, level);
  // The shortest title that leaves white space, '#' marks and white space to the end.
  size_t end = SkipSpaceBack(line, line.size(), start);
  while (end > start && line[end - 1] == '#') --end;
  end = SkipSpaceBack(line, end, start);
  const std::string_view text = line.substr(start, end - start);
  if (!OneLine(text)) return std::nullopt;
  return Heading{level, text};
}

bool isMarkdownRule(std::string_view line) {
  size_t dashes = 0;
  while (dashes < line.size() && line[dashes] == '-') ++dashes;
  return dashes >= 3 && SkipSpace(line, dashes) == line.size();
}

std::optional<std::string_view> markdownQuote(std::string_view line) {
  if (line.empty() || line[0] != '>') return std::nullopt;
  const std::string_view text = line.substr(line.size() > 1 && IsAsciiSpace(line[1]) ? 2 : 1);
  if (!OneLine(text)) return std::nullopt;
  return text;
}

bool isMarkdownTableRow(std::string_view line) {
  const size_t first = SkipSpace(line, 0);
  const size_t end = SkipSpaceBack(line, line.size(), first);
  if (end - first < 2 || line[first] != '|' || line[end - 1] != '|') return false;
  return OneLine(line.substr(first + 1, end - first - 2));
}

bool isMarkdownTableSeparator(std::string_view row) {
  if (row.empty() || row[0] != '|') return false;
  size_t i = 1;
  do {
    i = SkipSpace(row, i);
    if (i < row.size() && row[i] == ':') ++i;
    const size_t dashes = i;
    while (i < row.size() && row[i] == '-') ++i;
    if (i == dashes) return false;
    if (i < row.size() && row[i] == ':') ++i;
    i = SkipSpace(row, i);
    if (i == row.size() || row[i] != '|') return false;
    ++i;
  } while (i < row.size());
  return true;
}

std::optional<std::string_view> markdownBullet(std::string_view line) {
  const size_t mark = SkipSpace(line, 0);
  if (mark == line.size() || (line[mark] != '-' && line[mark] != '*' && line[mark] != '+')) return std::nullopt;
  return ItemText(line, mark + 1);
}

std::optional<std::string_view> markdownNumbered(std::string_view line) {
  const size_t number = SkipSpace(line, 0);
  size_t i = number;
  while (i < line.size() && IsAsciiDigit(line[i])) ++i;
  if (i == number || i == line.size() || line[i] != '.') return std::nullopt;
  return ItemText(line, i + 1);
}

bool holdsHtmlTag(std::string_view text) {
  for (size_t i = text.find('<'); i != std::string_view::npos && i + 1 < text.size(); i = text.find('<', i + 1)) {
    // The first opening decides: a '>' after a later one is also after this one.
    if (IsAsciiLetter(text[i + 1])) return text.find('>', i + 2) != std::string_view::npos;
  }
  return false;
}

namespace {

// Every occurrence of `from` replaced by `to`, left to right.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  size_t last = 0;
  for (size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, last)) {
    out.append(text, last, at - last).append(to);
    last = at + from.size();
  }
  return out.append(text, last);
}

}  // namespace

std::string linksAsSpans(std::string_view markup) {
  static constexpr std::string_view kOpen = "<a href=\"";
  std::string spans;
  spans.reserve(markup.size());
  size_t last = 0;
  for (size_t at = markup.find(kOpen); at != std::string_view::npos;) {
    const size_t quote = markup.find('"', at + kOpen.size());
    // A later opening ends in a quote of its own, so none closes when this one does not.
    if (quote == std::string_view::npos) break;
    if (quote + 1 < markup.size() && markup[quote + 1] == '>') {
      spans.append(markup, last, at - last).append("<span>");
      last = quote + 2;
      at = markup.find(kOpen, last);
    } else {
      at = markup.find(kOpen, at + 1);
    }
  }
  spans.append(markup, last);
  return ReplaceAll(spans, "</a>", "</span>");
}

}  // namespace zelk::app::dashboard::scan
