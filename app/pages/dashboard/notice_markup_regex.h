// The notice's shapes written as the regular expressions they first were: the reference that the
// hand-written scans of notice_markup_scan.h and the notice bar's stripping are held to (the
// tests and the fuzz target compare both). Not for the application: std::regex recurses once a
// character, so a long line exhausts the stack, and it backtracks.
#pragma once

#include <optional>
#include <regex>
#include <string>
#include <utility>

namespace zelk::app::dashboard::regex_form {

// The level and the title.
inline std::optional<std::pair<size_t, std::string>> markdownHeading(const std::string& line) {
  static const std::regex heading(R"(^(#{1,6})\s+(.*?)\s*#*\s*$)");
  std::smatch m;
  if (!std::regex_match(line, m, heading)) return std::nullopt;
  return std::pair{static_cast<size_t>(m[1].length()), m[2].str()};
}

inline bool isMarkdownRule(const std::string& line) {
  static const std::regex rule(R"(^---+\s*$)");
  return std::regex_match(line, rule);
}

inline std::optional<std::string> Captured(const std::string& line, const std::regex& pattern) {
  std::smatch m;
  if (!std::regex_match(line, m, pattern)) return std::nullopt;
  return m[1].str();
}

inline std::optional<std::string> markdownQuote(const std::string& line) {
  static const std::regex quote(R"(^>\s?(.*)$)");
  return Captured(line, quote);
}

inline bool isMarkdownTableRow(const std::string& line) {
  static const std::regex row(R"(^\s*\|.*\|\s*$)");
  return std::regex_match(line, row);
}

inline bool isMarkdownTableSeparator(const std::string& row) {
  static const std::regex separator(R"(^\|(\s*:?-+:?\s*\|)+$)");
  return std::regex_match(row, separator);
}

inline std::optional<std::string> markdownBullet(const std::string& line) {
  static const std::regex bullet(R"(^\s*[-*+]\s+(.*)$)");
  return Captured(line, bullet);
}

inline std::optional<std::string> markdownNumbered(const std::string& line) {
  static const std::regex numbered(R"(^\s*\d+\.\s+(.*)$)");
  return Captured(line, numbered);
}

inline bool holdsHtmlTag(const std::string& text) {
  static const std::regex tag(R"(<[a-zA-Z][\s\S]*?>)", std::regex::icase);
  return std::regex_search(text, tag);
}

inline std::string linksAsSpans(const std::string& markup) {
  static const std::regex open("<a href=\"[^\"]*\">"), close("</a>");
  return std::regex_replace(std::regex_replace(markup, open, "<span>"), close, "</span>");
}

inline std::string stripNoticeHtml(const std::string& text) {
  static const std::regex tag("<[^>]*>"), space(R"(\s+)");
  std::string out = std::regex_replace(std::regex_replace(text, tag, " "), space, " ");
  const auto b = out.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  return out.substr(b, out.find_last_not_of(' ') - b + 1);
}

}  // namespace zelk::app::dashboard::regex_form
