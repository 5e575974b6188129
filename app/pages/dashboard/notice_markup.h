// A notice's body as the notice dialog shows it: Markdown (recognised by its marks) becomes
// HTML, a plain text one paragraph, and the HTML becomes Pango markup in the theme's colours,
// split at its images so that each image stands on a line of its own. Malformed HTML never
// yields broken markup: what Pango would reject comes back as plain text.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zelk::app::dashboard {

// Markdown to HTML: headings, rules, fenced code, quotations, lists, tables and paragraphs;
// inline code, images, links, bold and emphasis. HTML inside passes through.
std::string markdownToHtml(const std::string& markdown);

// The HTML of a notice body: converted Markdown (as the notice reader tells it,
// richhtml::isNoticeMarkdown), a plain text in "<p>", else the content.
std::string noticeHtml(const std::string& content);

// The colours the markup uses, as "#RRGGBB".
struct NoticePalette {
  std::string onSurface = "#1B1B1F", onSurfaceVariant = "#45464F", primary = "#3F5F90", outline = "#757780";
};

// One piece of the rendered body: markup for a label, or an image.
struct NoticeBlock {
  enum class Kind { markup, image } kind = Kind::markup;
  std::string markup;    // markup: valid Pango markup
  std::string src, alt;  // image
  bool operator==(const NoticeBlock&) const = default;
};

// HTML to the blocks of the body; empty blocks are dropped, an image without a source too.
std::vector<NoticeBlock> htmlToNoticeBlocks(const std::string& html, const NoticePalette& palette);

// The text that markup shows (links as the label draws them), none when it is not valid.
std::optional<std::string> noticeMarkupText(const std::string& markup);

// A link's address worth opening: not blank and with a scheme.
bool isOpenableNoticeLink(const std::string& url);

}  // namespace zelk::app::dashboard
