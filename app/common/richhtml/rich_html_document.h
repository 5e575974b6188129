// An HTML fragment read into the blocks the rich HTML view lays out: runs of text as Pango
// markup (bold, italic, code, links...), images, lists, quotes, tables and rules, each with
// the element and classes its style comes from. Nothing runs: scripts, styles, frames,
// objects and forms are dropped with their content, and attributes other than href, src, alt
// and class are never read. Hostile input is bounded: nesting deeper than kMaxDepth is read
// as plain text, and the text, blocks and cells stop at their limits (marked truncated).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace zelk::app::richhtml {

enum class RichBlockKind { text, image, rule, box, table, row };

struct RichBlock {
  RichBlockKind kind = RichBlockKind::text;
  std::string tag;                   // the element whose style applies ("p", "h2", "li", "td")
  std::vector<std::string> classes;  // its class names
  std::string markup;                // text: Pango markup
  std::string src, alt;              // image: as written
  std::vector<RichBlock> children;   // box: blocks; table: rows; row: cells (boxes)
  bool operator==(const RichBlock&) const = default;
};

struct RichDocument {
  std::vector<RichBlock> blocks;
  bool truncated = false;
};

struct RichLimits {
  size_t maxDepth = 48;
  size_t maxTextBytes = 96 * 1024;
  size_t maxBlocks = 3000;
};

// The colours the markup itself carries ("#rrggbb" or "#rrggbbaa"): strong text, and code.
struct RichMarkupColors {
  std::string accent = "#6750a4";
  std::string codeBackground = "#e6e0e98c";
};

// The markup with its links taken out: what Pango itself must accept (the label reads the
// links before it hands the rest to Pango).
std::string markupWithoutLinks(const std::string& markup);

RichDocument parseRichHtml(const std::string& html, const RichMarkupColors& colors = {}, RichLimits limits = {});

}  // namespace zelk::app::richhtml
