// A notice's body and the notice bar's text without drawing: the HTML bodies become, the
// Pango markup of that HTML (valid whatever the input), the links worth opening, the text the bar scrolls and how long
// one scroll cycle takes.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

#include "app/pages/dashboard/notice_markup.h"
#include "app/pages/dashboard/notice_ticker.h"

namespace zelk::app::dashboard {
namespace {

bool ValidMarkup(const std::string& markup) { return noticeMarkupText(markup).has_value(); }
std::string Shown(const std::string& markup) { return noticeMarkupText(markup).value_or("<invalid>"); }

std::string Repeated(std::string_view unit, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += unit;
  return out;
}

TEST(NoticeMarkup, TheHtmlOfABody) {
  EXPECT_EQ(noticeHtml("Maintenance tonight."), "<p>Maintenance tonight.</p>");
  EXPECT_EQ(noticeHtml("<div>kept</div>"), "<div>kept</div>");
  // Markdown even with HTML in it; the HTML passes through.
  EXPECT_EQ(noticeHtml("# News\nSome <u>underlined</u> text"), "<h1>News</h1>\n<p>Some <u>underlined</u> text</p>\n");
  EXPECT_EQ(markdownToHtml("**Bold** and *em* and `a<b`"),
            "<p><strong>Bold</strong> and <em>em</em> and <code>a&lt;b</code></p>\n");
  EXPECT_EQ(markdownToHtml("- one\n- two\n\n1. first"),
            "<ul>\n<li>one</li>\n<li>two</li>\n</ul>\n<ol>\n<li>first</li>\n</ol>\n");
  EXPECT_EQ(markdownToHtml("[site](https://e.com) ![pic](https://e.com/p.png)"),
            "<p><a href=\"https://e.com\">site</a> <img src=\"https://e.com/p.png\" alt=\"pic\"></p>\n");
  EXPECT_EQ(markdownToHtml("| A | B |\n|---|:-:|\n| 1 | 2 |"),
            "<table>\n<tr><th>A</th><th>B</th></tr>\n<tr><td>1</td><td>2</td></tr>\n</table>\n");
  EXPECT_EQ(markdownToHtml("> a\n> b\n\n---\n```\nx < y\n```"),
            "<blockquote>a<br>b</blockquote>\n<hr>\n<pre><code>x &lt; y\n</code></pre>\n");
}

TEST(NoticeMarkup, TheBlocksOfTheHtml) {
  const NoticePalette palette;
  auto blocks = htmlToNoticeBlocks(
      noticeHtml("# Notice\nService **resumes** at 8. Read [more](https://e.com/x?a=1&b=2)."), palette);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_TRUE(ValidMarkup(blocks[0].markup)) << blocks[0].markup;
  EXPECT_EQ(Shown(blocks[0].markup), "Notice\n\nService resumes at 8. Read more.");
  EXPECT_NE(blocks[0].markup.find("<a href=\"https://e.com/x?a=1&amp;b=2\">"), std::string::npos) << blocks[0].markup;

  // An image splits the body; one without a source is dropped; open tags carry over.
  blocks = htmlToNoticeBlocks(
      "<p><b>before <img src=\"https://e.com/p.png\" alt=\"Pic\"> after</b><img alt=\"none\"></p>", palette);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(Shown(blocks[0].markup), "before");
  EXPECT_EQ(blocks[1], (NoticeBlock{NoticeBlock::Kind::image, "", "https://e.com/p.png", "Pic"}));
  EXPECT_EQ(blocks[2].markup, "<b>after</b>");

  // Entities stay what they mean; lists, tables and rules become lines.
  blocks = htmlToNoticeBlocks(
      "<p>Fish &amp; chips &lt;3 &nbsp;&#x1F600; &bogus;</p><ul><li>one</li><li>two</li></ul>"
      "<ol><li>first</li></ol><table><tr><th>A</th><th>B</th></tr><tr><td>1</td><td>2</td></tr></table>",
      palette);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(Shown(blocks[0].markup),
            "Fish & chips <3 \xC2\xA0\xF0\x9F\x98\x80 &bogus;\n\n• one\n• two\n1. first\n\nA  │  B\n1  │  2");

  // Whatever the input, the markup is valid and the text survives.
  for (const std::string bad :
       {"<b>unclosed <i>tags", "</p>stray</div> closers", "<a href='x'>unterminated", "a < b > c",
        "<script>alert(1)</script>visible", "<p>one<p>two", "<span style=\"x\">kept</span>"}) {
    for (const auto& b : htmlToNoticeBlocks(bad, palette))
      EXPECT_TRUE(ValidMarkup(b.markup)) << bad << " -> " << b.markup;
  }
  EXPECT_EQ(Shown(htmlToNoticeBlocks("<script>alert(1)</script>visible", palette).at(0).markup), "visible");
  EXPECT_EQ(Shown(htmlToNoticeBlocks("a < b > c", palette).at(0).markup), "a < b > c");
  EXPECT_TRUE(htmlToNoticeBlocks("  <p> </p> ", palette).empty());
}

TEST(NoticeMarkup, LinksWorthOpening) {
  for (auto [url, openable] : std::vector<std::pair<std::string, bool>>{{"", false},
                                                                        {"  ", false},
                                                                        {"/just/a/path", false},
                                                                        {"example.com", false},
                                                                        {"https://e.com", true},
                                                                        {"mailto:a@e.com", true}})
    EXPECT_EQ(isOpenableNoticeLink(url), openable) << url;
}

TEST(NoticeTicker, TheTextTheBarScrolls) {
  EXPECT_EQ(stripNoticeHtml("<p>two<br>words</p>"), "two words");
  EXPECT_EQ(stripNoticeHtml("  Fish &amp; <b>chips</b>\n\n **now**  "), "Fish &amp; chips **now**");
  EXPECT_EQ(newestNoticeText(ui::Json::parse(R"([{"content":"<p>Hello</p>"},{"content":"older"}])")), "Hello");
  EXPECT_EQ(newestNoticeText(ui::Json::parse(R"([{"title":"no content"},{"content":"older"}])")), std::nullopt);
  EXPECT_EQ(newestNoticeText(ui::Json::parse(R"([{"content":"<br> "}])")), std::nullopt);
  EXPECT_EQ(newestNoticeText(ui::Json::array()), std::nullopt);
  EXPECT_EQ(newestNoticeText(ui::Json::parse(R"([{"content":5}])")), std::nullopt);
}

// A panel's notice of one long line (a pasted document, a broken editor, a hostile panel), of
// each shape the reading turns on, is read whole and as it reads a short one: the regular
// expressions recursed once a character and exhausted the stack at this length.
TEST(NoticeMarkup, ANoticeOfOneLineOf64KiBIsRead) {
  const std::string a(64 * 1024, 'a'), blanks(64 * 1024, ' ');
  const struct {
    std::string markdown, html;
  } markdown[] = {
      {"# " + a + " ##", "<h1>" + a + "</h1>\n"},
      {"#" + blanks + "x" + blanks + "#", "<h1>x</h1>\n"},
      {"> " + a, "<blockquote>" + a + "</blockquote>\n"},
      {"- " + a, "<ul>\n<li>" + a + "</li>\n</ul>\n"},
      {"1." + blanks + a, "<ol>\n<li>" + a + "</li>\n</ol>\n"},
      {Repeated("-", 64 * 1024) + blanks, "<hr>\n"},
      {"|" + a + "|", "<table>\n<tr><th>" + a + "</th></tr>\n</table>\n"},
      {"| x |\n|" + Repeated(" :---: |", 8 * 1024), "<table>\n<tr><th>x</th></tr>\n</table>\n"},
  };
  for (const auto& c : markdown) EXPECT_EQ(markdownToHtml(c.markdown), c.html) << c.markdown.substr(0, 20);

  // An HTML body: the tag that makes it one may hold anything before its '>'.
  EXPECT_EQ(noticeHtml("<b" + a + ">"), "<b" + a + ">");
  EXPECT_EQ(noticeHtml("<b" + a), "<p><b" + a + "</p>");
  EXPECT_EQ(noticeHtml("<" + Repeated("x\n", 32 * 1024) + ">"), "<" + Repeated("x\n", 32 * 1024) + ">");

  // A link of any length is still a link to the label's check.
  EXPECT_EQ(noticeMarkupText("<a href=\"" + a + "\">text</a>"), "text");
  const NoticePalette palette;
  const auto blocks = htmlToNoticeBlocks("<p><a href=\"https://e.com/" + a + "\">more</a></p>", palette);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(Shown(blocks[0].markup), "more");

  // The notice bar's text.
  EXPECT_EQ(stripNoticeHtml("<" + a + ">x"), "x");
  EXPECT_EQ(stripNoticeHtml(blanks + "x" + Repeated("\t\n", 32 * 1024) + "y"), "x y");
  EXPECT_EQ(stripNoticeHtml(Repeated("<", 64 * 1024)), Repeated("<", 64 * 1024));
}

// A body of 64 KiB that never closes its tags (no '>', or a quote or key that runs to the end),
// or a run of '&': each '<' was read to the end of the body again (10 s for "<a" repeated,
// optimised) and each '&' looked that far for its ';'.
// The bound leaves a loaded two-core machine a hundred times what the reading takes alone.
TEST(NoticeMarkup, ABodyThatNeverClosesItsTagsIsReadInTime) {
  const NoticePalette palette;
  const auto start = std::chrono::steady_clock::now();
  for (const std::string& body :
       {Repeated("<a", 32 * 1024), Repeated("<a x=\"", 11 * 1024), Repeated("&", 64 * 1024),
        ">" + Repeated("<a", 32 * 1024), Repeated("<a ", 21 * 1024) + "x=\">", Repeated("<a", 32 * 1024) + "=\">"}) {
    const auto blocks = htmlToNoticeBlocks(body, palette);
    ASSERT_EQ(blocks.size(), 1u) << body.substr(0, 20);
    EXPECT_EQ(Shown(blocks[0].markup), body) << body.substr(0, 20);
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(5)) << std::chrono::duration<double>(took).count() << " s";
}

TEST(NoticeTicker, OneCycle) {
  EXPECT_EQ(noticeMarqueeCycleMillis(100 + kNoticeMarqueeGap), 45'000);
  EXPECT_EQ(noticeMarqueeCycleMillis(2000 + kNoticeMarqueeGap), 71'680);
  EXPECT_EQ(noticeMarqueeCycleMillis(10000 + kNoticeMarqueeGap), 180'000);
}

}  // namespace
}  // namespace zelk::app::dashboard
