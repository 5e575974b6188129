// The shapes the reading of a notice turns on, each matched by hand in one pass: the kinds of a
// Markdown line, whether a body holds an HTML tag, and the links the notice label takes out
// before Pango checks its markup. A notice comes from the panel and a line may be of any
// length, so no scan backtracks or recurses. White space is the ASCII set (space, tab, LF, VT,
// FF, CR); a line's own text never holds a CR or LF.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zelk::app::dashboard::scan {

// "## Title ##": one to six '#' and white space, then the title without the white space and
// closing '#' marks at its end.
struct Heading {
  size_t level = 0;
  std::string_view text;
};
std::optional<Heading> markdownHeading(std::string_view line);

// Three or more '-' at the start, then white space alone.
bool isMarkdownRule(std::string_view line);

// "> text": the text after the '>' and at most one white space.
std::optional<std::string_view> markdownQuote(std::string_view line);

// "| ... |": a line that starts and ends with '|' (two of them), white space around.
bool isMarkdownTableRow(std::string_view line);

// A trimmed row of cells that are only dashes, each with an optional ':' at either end:
// "|---|:-:|".
bool isMarkdownTableSeparator(std::string_view row);

// "- text", "* text", "+ text" (after any indent): the text after the mark's white space.
std::optional<std::string_view> markdownBullet(std::string_view line);

// "12. text" (after any indent): the text after the mark's white space.
std::optional<std::string_view> markdownNumbered(std::string_view line);

// Whether the text holds a tag: a '<' before an ASCII letter, and a '>' anywhere after them.
bool holdsHtmlTag(std::string_view text);

// Every <a href="..."> as <span>, then every </a> as </span>.
std::string linksAsSpans(std::string_view markup);

}  // namespace zelk::app::dashboard::scan
