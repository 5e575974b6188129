/*
 * Covers both halves of the panel's HTML path. Content first passes detection and clean-up,
 * checked mostly by exact output strings, so even one changed blank fails them; parseRichHtml then
 * reads HTML into nested blocks. Outline flattens those blocks into indented lines, which lets one
 * string comparison cover structure, order, tags and markup together. The last test feeds active
 * and oversized content and checks the bounds on nesting and size.
 */
#include "app/common/richhtml/rich_html_data.h"

#include <gtest/gtest.h>

#include "app/common/richhtml/rich_html_document.h"

namespace zelk::app::richhtml {
namespace {

// The rows mark where one form ends and the next begins. Three lines stay plain text, the shell is
// unwrapped only with double quotes, and ## makes a heading only at the start of its line, leading
// blanks allowed. A button inside a link loses its own attributes and the link gains a class,
// while a lone button keeps its attributes behind the added class.
TEST(RichHtmlDataTest, ContentResolvesByItsForm) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "<p></p>"},
      {"  \n\t ", "<p></p>"},
      {"a < b", "<p>a &lt; b</p>"},
      {"one\ntwo\nthree", "<p>one\ntwo\nthree</p>"},
      {"<div class=\"custom-html-style\"><p>x</p></div>", "<p>x</p>"},
      {"<div class='custom-html-style'><p>x</p></div>", "<div class='custom-html-style'><p>x</p></div>"},
      {"<p>a</p>\n  ## Setup\n<p>b</p>", "<p>a</p>\n<h2>Setup</h2>\n<p>b</p>"},
      {"<p>a</p>\n<b>## no</b>", "<p>a</p>\n<b>## no</b>"},
      {"<a href=\"/x\"><button id=\"b\">Go</button></a><p>t</p>",
       "<a href=\"/x\" class=\"html-import-btn\"><span class=\"html-btn\">Go</span></a><p>t</p>"},
      {"<p>t</p><button class=\"k\">Go</button>", "<p>t</p><span class=\"html-btn\" class=\"k\">Go</span>"},
      {"<p>a<i class=\"fa fa-x\"> </i></p><p>b</p>", "<p>a</p><p>b</p>"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolveRichHtmlData(c.in), c.out) << c.in;
}

TEST(RichHtmlDataTest, MarkdownIsToldFromHtml) {
  EXPECT_TRUE(looksLikeMarkdown("one\ntwo\nthree\nfour")) << "four plain lines";
  EXPECT_FALSE(looksLikeMarkdown("one\ntwo\nthree"));
  EXPECT_TRUE(looksLikeMarkdown("<b>x</b> and **bold**")) << "one inline tag does not stop Markdown";
  EXPECT_FALSE(looksLikeMarkdown("<b>x</b> <i>y</i> and **bold**"));
  EXPECT_FALSE(looksLikeMarkdown("# Title\n<div>x</div>")) << "a block tag";
  EXPECT_TRUE(looksLikeMarkdown("| a | b |"));
  EXPECT_TRUE(looksLikeMarkdown("```\ncode"));
  EXPECT_TRUE(looksLikeHtmlDocument("  <!DOCTYPE html><p>x"));
  EXPECT_TRUE(looksLikeHtmlDocument("<span>a</span>"));
  EXPECT_FALSE(looksLikeHtmlDocument("<b>a</b>"));
  const std::string md = resolveRichHtmlData("# Title\n\n- one\n- two\n\n| a | b |\n|---|---|\n| 1 | 2 |\n");
  EXPECT_NE(md.find("<h1>Title</h1>"), std::string::npos) << md;
  EXPECT_NE(md.find("<li>one</li>"), std::string::npos) << md;
  EXPECT_NE(md.find("<table>"), std::string::npos) << md;
}

TEST(RichHtmlDataTest, AWholeDocumentKeepsItsFirstBodyWithoutScripts) {
  // The input opens with a UTF-8 byte order mark, which must not hide the doctype. The exact match
  // below also shows that the script's text, the link and the meta leave nothing behind.
  const std::string out = prepareHtmlForRenderer(
      "\xEF\xBB\xBF<!DOCTYPE html><html><head><title>t</title><style>p{}</style></head>"
      "<body class=\"b\"><p>in</p><script>alert(1)</script><link rel=x><meta a=b></body></html>");
  EXPECT_EQ(out, "<p>in</p>");
}

TEST(RichHtmlDataTest, ImageAddressesAndHeaders) {
  // Outer blanks are trimmed, an address without a scheme gets https, and both entities are
  // decoded, the numeric one to a slash.
  EXPECT_EQ(normalizeRichHtmlImageUrl("  //cdn.example.com/a.png?x=1&amp;y=&#47;2 "),
            "https://cdn.example.com/a.png?x=1&y=/2");
  EXPECT_EQ(normalizeRichHtmlImageUrl(" "), "");
  auto h = httpHeadersForRichHtmlImage("https://cdn.example.com:8443/a/b.png");
  // The Referer is scheme and host without the port 8443; the relative address below has no host
  // to make one from.
  EXPECT_EQ(h["Referer"], "https://cdn.example.com/");
  EXPECT_EQ(h["Accept"], "image/avif,image/webp,image/apng,image/*,*/*;q=0.8");
  EXPECT_TRUE(h["User-Agent"].starts_with("Mozilla/5.0 (")) << h["User-Agent"];
  EXPECT_TRUE(h["User-Agent"].ends_with(") Trevanox50"));
  EXPECT_FALSE(httpHeadersForRichHtmlImage("a.png").contains("Referer"));
}

// The blocks of a fragment, as tag: markup lines.
std::string Outline(const std::vector<RichBlock>& blocks, int depth = 0) {
  // Boxes, tables and rows print their tag alone, so a text line shows its enclosing element's tag
  // a second time, one level deeper.
  std::string out;
  for (const auto& b : blocks) {
    out += std::string(depth * 2, ' ') + b.tag;
    if (b.kind == RichBlockKind::text) out += ": " + b.markup;
    if (b.kind == RichBlockKind::image) out += ": " + b.src + " | " + b.alt;
    out += "\n" + Outline(b.children, depth + 1);
  }
  return out;
}

TEST(RichHtmlDocumentTest, BlocksCarryTheirElementsAndInlineMarkup) {
  RichMarkupColors colors{.accent = "#112233", .codeBackground = "#445566"};
  const auto doc = parseRichHtml(
      "<h2>Set <b>up</b></h2><p>a <a href=\"https://x.test/?a=1&amp;b=2\">link</a> and <code>x&lt;y</code></p>"
      "<ul><li>one</li><li><p>two</p></li></ul><img src=\"/i.png\" "
      "alt=\"pic\"><table><tr><th>h</th></tr><tr><td>c</td></tr></table>",
      colors);
  // The ampersand in the address is decoded by the parser and escaped again in the markup. In the
  // second item the bullet goes to the paragraph inside, where the first text is. The tbody the
  // parser adds to the table gives no level.
  EXPECT_EQ(Outline(doc.blocks),
            "h2\n"
            "  h2: Set <b>up</b>\n"
            "p\n"
            "  p: a <a href=\"https://x.test/?a=1&amp;b=2\">link</a> and <span font_family=\"monospace\" size=\"92%\" "
            "background=\"#445566\">x&lt;y</span>\n"
            "ul\n"
            "  li\n"
            "    li: • one\n"
            "  li\n"
            "    p\n"
            "      p: • two\n"
            "img: /i.png | pic\n"
            "table\n"
            "  tr\n"
            "    th\n"
            "      th: h\n"
            "  tr\n"
            "    td\n"
            "      td: c\n");
  EXPECT_FALSE(doc.truncated);
}

TEST(RichHtmlDocumentTest, HostileContentRunsNothingAndStaysBounded) {
  // Scripts, frames and forms are dropped with their content; handlers are never read.
  const auto doc = parseRichHtml(
      "<p onclick=\"steal()\" onmouseover=\"x()\">hi</p><script>alert(1)</script><iframe "
      "src=\"https://evil.test\">f</iframe>"
      "<form><input value=\"v\"></form><style>p{}</style><svg><script>1</script></svg><object>o</object>");
  EXPECT_EQ(Outline(doc.blocks), "p\n  p: hi\n");
  // Ten thousand nested elements: the blocks stop at the nesting limit and the text is kept.
  std::string deep;
  for (int i = 0; i < 10000; ++i) deep += "<div>";
  deep += "bottom";
  const auto nested = parseRichHtml(deep);
  size_t depth = 0;
  const std::vector<RichBlock>* level = &nested.blocks;
  // Follows the first child down. With the default limit of 48, html and body use depths 1 and 2,
  // so the divs at depths 3 to 48 become 46 boxes and the text sits in the last one.
  while (!level->empty() && !level->front().children.empty()) {
    level = &level->front().children;
    ++depth;
  }
  EXPECT_LE(depth, 60u);
  ASSERT_FALSE(level->empty());
  EXPECT_EQ(level->front().markup, "bottom");
  // Ten megabytes of text: cut at the cap and marked.
  const auto big = parseRichHtml("<p>" + std::string(10 << 20, 'x') + "</p>");
  EXPECT_TRUE(big.truncated);
  size_t text = 0;
  for (const auto& b : big.blocks) text += Outline({b}).size();
  EXPECT_LT(text, 200u * 1024);
}

}  // namespace
}  // namespace zelk::app::richhtml
