// The hand-written scans of a notice against the regular expressions they replaced: a table of
// the edges of each shape with what each must give, and lines made of the pieces the shapes turn
// on, on which both must agree.
#include "app/pages/dashboard/notice_markup_scan.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "app/pages/dashboard/notice_markup_regex.h"
#include "app/pages/dashboard/notice_ticker.h"

namespace zelk::app::dashboard {
namespace {

// Every shape a line takes, as "h2[title] rule quote[text] row sep ul[text] ol[text]".
std::string ShapesByScan(const std::string& line) {
  // The checks run one after another with no early return, since a line can have more than one
  // shape: "|---|:-:|" gives "row sep". A shape matched with no text still shows its brackets, so
  // ">" gives "quote[]" while a line that matches nothing gives "".
  std::string out;
  auto add = [&](const std::string& shape) { out += (out.empty() ? "" : " ") + shape; };
  if (const auto h = scan::markdownHeading(line))
    add("h" + std::to_string(h->level) + "[" + std::string(h->text) + "]");
  if (scan::isMarkdownRule(line)) add("rule");
  if (const auto q = scan::markdownQuote(line)) add("quote[" + std::string(*q) + "]");
  if (scan::isMarkdownTableRow(line)) add("row");
  // The scan expects a trimmed row but gets the raw line here, so "|---| " gives "row" without
  // "sep": the blank after the last '|' begins another cell, which has no dashes.
  if (scan::isMarkdownTableSeparator(line)) add("sep");
  if (const auto b = scan::markdownBullet(line)) add("ul[" + std::string(*b) + "]");
  if (const auto n = scan::markdownNumbered(line)) add("ol[" + std::string(*n) + "]");
  return out;
}

// Must name the shapes in the same order and form as ShapesByScan, because the tests compare the
// two strings whole. A shape added to one has to be added to the other.
std::string ShapesByExpression(const std::string& line) {
  std::string out;
  auto add = [&](const std::string& shape) { out += (out.empty() ? "" : " ") + shape; };
  if (const auto h = regex_form::markdownHeading(line)) add("h" + std::to_string(h->first) + "[" + h->second + "]");
  if (regex_form::isMarkdownRule(line)) add("rule");
  if (const auto q = regex_form::markdownQuote(line)) add("quote[" + *q + "]");
  if (regex_form::isMarkdownTableRow(line)) add("row");
  if (regex_form::isMarkdownTableSeparator(line)) add("sep");
  if (const auto b = regex_form::markdownBullet(line)) add("ul[" + *b + "]");
  if (const auto n = regex_form::markdownNumbered(line)) add("ol[" + *n + "]");
  return out;
}

// Both readings are held to a written answer, so a mistake they share still shows. In "# ## ##"
// the closing "##" and the blank before it go, and the scan stops there, leaving the title "##";
// "# C# language" ends in a letter and loses nothing. A CR counts as white space at the edges ("#
// a\r" gives "h1[a]") but rules the shape out inside the text ("# a\rb" gives "").
TEST(NoticeMarkupScan, TheShapesOfALineAreThoseTheExpressionsSaw) {
  const struct {
    std::string line, shapes;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"plain text", ""},
      {"# Title", "h1[Title]"},
      {"###### Six", "h6[Six]"},
      {"####### Seven", ""},
      {"#NoSpace", ""},
      {"#", ""},
      {"# Title ##", "h1[Title]"},
      {"## Title ## \t", "h2[Title]"},
      {"# Title#", "h1[Title]"},
      {"# C# language", "h1[C# language]"},
      {"# a # b #", "h1[a # b]"},
      {"# #", "h1[]"},
      {"# ## ##", "h1[##]"},
      {"#  ", "h1[]"},
      {"#\tTab\t#\t", "h1[Tab]"},
      {"#\r", "h1[]"},
      {"# a\rb", ""},
      {"# a\r", "h1[a]"},
      {"# 标题 ##", "h1[标题]"},
      {"# | a |", "h1[| a |]"},
      {"---", "rule"},
      {"----  \r", "rule"},
      {"--", ""},
      {"--- x", ""},
      {" ---", ""},
      {"- - -", "ul[- -]"},
      {"> quote", "quote[quote]"},
      {">quote", "quote[quote]"},
      {">  two", "quote[ two]"},
      {">", "quote[]"},
      {">\r", "quote[]"},
      {">\rtext", "quote[text]"},
      {"> a\rb", ""},
      {"> - item", "quote[- item]"},
      {" > indented", ""},
      {"| a | b |", "row"},
      {"|---|:-:|", "row sep"},
      {"| :--- | ---: |", "row sep"},
      {"|\v-\f|", "row sep"},
      {"|-|", "row sep"},
      {"|:|", "row"},
      {"|-:-|", "row"},
      {"|--|--", ""},
      {"|---|x|", "row"},
      {"|---| ", "row"},
      {"||", "row"},
      {"|", ""},
      {"  | x |  ", "row"},
      {"| a\rb |", ""},
      {"|\r|", ""},
      {"\r| a |\r", "row"},
      {"- item", "ul[item]"},
      {"* item", "ul[item]"},
      {"+ item", "ul[item]"},
      {"  -   item", "ul[item]"},
      {"-item", ""},
      {"- ", "ul[]"},
      {"-\r x", "ul[x]"},
      {"- a\rb", ""},
      {"- | a |", "ul[| a |]"},
      {"\xE2\x80\x94 item", ""},
      {"**bold**", ""},
      {"1. first", "ol[first]"},
      {"  12.  x", "ol[x]"},
      {"1.x", ""},
      {"1 . x", ""},
      {". x", ""},
      {"1.", ""},
      {"\xD9\xA1. x", ""},
  };
  for (const auto& c : cases) {
    // EXPECT rather than ASSERT, so one wrong case doesn't hide those after it. A failure of the
    // scan prints the bare line, one of the expressions is labelled.
    EXPECT_EQ(ShapesByScan(c.line), c.shapes) << c.line;
    EXPECT_EQ(ShapesByExpression(c.line), c.shapes) << "the expressions, for " << c.line;
  }
}

TEST(NoticeMarkupScan, TagsLinksAndTheBarsTextAreThoseTheExpressionsGave) {
  // The letter must follow the '<' directly, so "<1>", "< b>" and "<!-- c -->" are no tags. In
  // "<<a>" the first '<' is passed over and the second one decides.
  const struct {
    std::string text;
    bool tag;
  } tags[] = {
      {"", false},
      {"a < b", false},
      {"<b>", true},
      {"<B>", true},
      {"<1>", false},
      {"< b>", false},
      {"<b", false},
      {"x<b y>z", true},
      {"<b\n>", true},
      {"a<>b", false},
      {"<\xC3\xA9>", false},
      {"><a", false},
      {"1 <2 and 3> 2", false},
      {"<br/>", true},
      {"<!-- c -->", false},
      {"<a <b", false},
      {"<<a>", true},
      {"<a then later >", true},
      {"x<", false},
  };
  for (const auto& c : tags) {
    EXPECT_EQ(scan::holdsHtmlTag(c.text), c.tag) << c.text;
    EXPECT_EQ(regex_form::holdsHtmlTag(c.text), c.tag) << "the expression, for " << c.text;
  }

  // Openings and closings are replaced independently, not in pairs: a blank before the '>' keeps
  // <a href="x" > as it is, yet its </a> still becomes </span>. In <a href="<a href="x"> the first
  // address ends at the second opening's quote, which no '>' follows, so the search resumes one
  // character on and replaces the inner opening.
  const struct {
    std::string markup, checked;
  } links[] = {
      {"", ""},
      {"<a href=\"x\">t</a>", "<span>t</span>"},
      {"<a href=\"\">", "<span>"},
      {"<a href=\"x\" >t</a>", "<a href=\"x\" >t</span>"},
      {"<a href='x'>", "<a href='x'>"},
      {"<A HREF=\"x\">", "<A HREF=\"x\">"},
      {"<a href=\"x\ny\">", "<span>"},
      {"<a href=\"<a href=\"x\">", "<a href=\"<span>"},
      {"<a href=\"x", "<a href=\"x"},
      {"</a></a>x</a", "</span></span>x</a"},
      {"<a href=\"a\"><a href=\"b\">c</a></a>", "<span><span>c</span></span>"},
      {"<a href=\"</a>\">", "<span>"},
  };
  for (const auto& c : links) {
    EXPECT_EQ(scan::linksAsSpans(c.markup), c.checked) << c.markup;
    EXPECT_EQ(regex_form::linksAsSpans(c.markup), c.checked) << "the expressions, for " << c.markup;
  }

  // A tag becomes a space, not nothing, so "two<br>words" keeps its words apart; runs of white
  // space then shrink to one and the ends are trimmed. In "<<b>>" the tag runs from the first '<'
  // to the first '>', which leaves ">". The no-break space (C2 A0) is not ASCII white space and
  // stays.
  const struct {
    std::string text, bar;
  } bars[] = {
      {"", ""},
      {" \t\r\n\v\f ", ""},
      {"<p>two<br>words</p>", "two words"},
      {"a<b", "a<b"},
      {"<<b>>", ">"},
      {"a\v\fb", "a b"},
      {"<b>  </b>x", "x"},
      {"<>", ""},
      {"x<y>z", "x z"},
      {"中<b>文</b>", "中 文"},
      {"a<b>c<d", "a c<d"},
      {"a>b<c>d", "a>b d"},
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},
  };
  for (const auto& c : bars) {
    EXPECT_EQ(stripNoticeHtml(c.text), c.bar) << c.text;
    EXPECT_EQ(regex_form::stripNoticeHtml(c.text), c.bar) << "the expressions, for " << c.text;
  }
}

// Lines of the pieces each shape turns on, CR and LF among them, read alike by both.
TEST(NoticeMarkupScan, GeneratedLinesAreReadAsTheExpressionsReadThem) {
  // Longer pieces such as the link opening and its end stand whole, since single characters would
  // hardly ever line up into a link.
  static const char* kPieces[] = {"#",  "##",  "###", " ", "  ",         "\t", "\r",  "\n",   "\v",  "-",
                                  "--", "---", "*",   "+", ">",          "|",  ":",   "1",    "23",  ".",
                                  "a",  "b",   "<",   ">", "<a href=\"", "\"", "\">", "</a>", "<b>", "x y",
                                  "中", "é",   "\\",  "`", "[",          "]",  "(",   ")",    "!"};
  // The fixed seed makes a failure repeatable with the same standard library; another library's
  // distribution may draw other lines from it.
  std::mt19937 random(20261221);
  // Both bounds are inclusive, hence the size less one. A line has at least one piece; the empty
  // line is covered by the tables.
  std::uniform_int_distribution<size_t> piece(0, std::size(kPieces) - 1), count(1, 16);
  for (int i = 0; i < 6000; ++i) {
    std::string line;
    // The count is drawn once, when the loop starts. Sixteen pieces of at most nine bytes keep a
    // line within 144 bytes, short enough for the recursion of std::regex.
    for (size_t n = count(random); n > 0; --n) line += kPieces[piece(random)];
    // ASSERT ends the test at the first disagreement, so one broken scan doesn't report thousands
    // of lines.
    ASSERT_EQ(ShapesByScan(line), ShapesByExpression(line)) << line;
    ASSERT_EQ(scan::holdsHtmlTag(line), regex_form::holdsHtmlTag(line)) << line;
    ASSERT_EQ(scan::linksAsSpans(line), regex_form::linksAsSpans(line)) << line;
    ASSERT_EQ(stripNoticeHtml(line), regex_form::stripNoticeHtml(line)) << line;
  }
}

}  // namespace
}  // namespace zelk::app::dashboard
