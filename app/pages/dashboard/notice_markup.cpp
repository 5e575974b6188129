/*
 * Turns the text of a notice into blocks of Pango markup and images. noticeHtml brings Markdown
 * and plain text to HTML; htmlToNoticeBlocks walks that HTML from front to back and feeds text and
 * tags to a BlockWriter in document order. The writer keeps a stack of open tags, so that each
 * block is well formed by itself, and a plain copy of the text, from which it decides on spaces
 * and line breaks. Markup that Pango refuses is replaced by the escaped plain text. A '<' that
 * starts no complete tag stays in the text.
 */
#include "app/pages/dashboard/notice_markup.h"

#include <glib.h>
#include <pango/pango.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include "app/common/richhtml/notice_content.h"
#include "app/pages/dashboard/notice_markup_scan.h"

namespace zelk::app::dashboard {
namespace {

// Accepts both "\n" and "\r\n" endings. A final line break adds no empty line at the end.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Moving the line out is fine, since getline empties the string before it fills it again.
    lines.push_back(std::move(line));
  }
  return lines;
}

std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  // A blank text has no first character to start from, and substr would throw on npos.
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

std::string Lower(std::string s) {
  // The unsigned char matters: tolower is undefined for negative values, which bytes of UTF-8 text
  // can have as plain char.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string EscapeXml(const std::string& s) {
  // Escapes quotes as well as '&', '<' and '>', so the result fits both between tags and inside a
  // quoted attribute. GLib allocates it, hence g_free.
  char* escaped = g_markup_escape_text(s.c_str(), static_cast<gssize>(s.size()));
  std::string out = escaped;
  g_free(escaped);
  return out;
}

// ---- Markdown ------------------------------------------------------------------------------

// The text between `open` at i and the next `close`; npos when there is none.
size_t Closing(const std::string& s, size_t from, const std::string& close) {
  // Gives the index where `close` begins; the callers cut out the text in between themselves.
  return from > s.size() ? std::string::npos : s.find(close, from);
}

// Tries code, link or image, strong and emphasis at each position, in that order, and calls itself
// for the text inside a link or emphasis. A mark without its partner is copied as it stands. Other
// characters are not escaped, so HTML tags and entities written in the Markdown reach the HTML
// reader.
std::string MarkdownInline(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '`') {
      const size_t end = Closing(s, i + 1, "`");
      // An empty pair of backticks is left as text. Code is escaped and not read further, so
      // "`a*b*`" keeps its stars.
      if (end != std::string::npos && end > i + 1) {
        out += "<code>" + EscapeXml(s.substr(i + 1, end - i - 1)) + "</code>";
        i = end + 1;
        continue;
      }
    }
    const bool image = s.compare(i, 2, "![") == 0;
    if (image || s[i] == '[') {
      const size_t textStart = i + (image ? 2 : 1);
      const size_t textEnd = Closing(s, textStart, "]");
      // Only a '(' directly after the ']' makes a link; "[1] (see below)" stays text.
      if (textEnd != std::string::npos && textEnd + 1 < s.size() && s[textEnd + 1] == '(') {
        const size_t urlEnd = Closing(s, textEnd + 2, ")");
        if (urlEnd != std::string::npos) {
          const std::string text = s.substr(textStart, textEnd - textStart);
          const std::string url = Trim(s.substr(textEnd + 2, urlEnd - textEnd - 2));
          out += image ? "<img src=\"" + EscapeXml(url) + "\" alt=\"" + EscapeXml(text) + "\">"
                       : "<a href=\"" + EscapeXml(url) + "\">" + MarkdownInline(text) + "</a>";
          i = urlEnd + 1;
          continue;
        }
      }
    }
    // Tested before the single star, which would otherwise meet the first half of "**".
    if (s.compare(i, 2, "**") == 0) {
      const size_t end = Closing(s, i + 2, "**");
      if (end != std::string::npos && end > i + 2) {
        out += "<strong>" + MarkdownInline(s.substr(i + 2, end - i - 2)) + "</strong>";
        i = end + 2;
        continue;
      }
    }
    // A star before a space is no emphasis, so "2 * 3 * 4" is kept. The end must be on the same
    // line, because the lines of a paragraph arrive here joined by "\n".
    if (s[i] == '*' && i + 1 < s.size() && s[i + 1] != '*' && s[i + 1] != ' ') {
      const size_t end = Closing(s, i + 1, "*");
      if (end != std::string::npos && s.substr(i + 1, end - i - 1).find('\n') == std::string::npos) {
        out += "<em>" + MarkdownInline(s.substr(i + 1, end - i - 1)) + "</em>";
        i = end + 1;
        continue;
      }
    }
    out.push_back(s[i++]);
  }
  return out;
}

// Cuts the first and last character, the outer bars, and splits the rest: "| a | b |" gives "a"
// and "b". The row must not be blank, as substr(1) throws on an empty string; the caller has
// handled blank lines before.
std::vector<std::string> TableCells(const std::string& row) {
  std::vector<std::string> cells;
  std::string inner = Trim(row);
  inner = inner.substr(1, inner.size() >= 2 ? inner.size() - 2 : 0);
  std::string cell;
  std::istringstream in(inner);
  while (std::getline(in, cell, '|')) cells.push_back(Trim(cell));
  return cells;
}

// ---- HTML ----------------------------------------------------------------------------------

struct Tag {
  std::string name;
  bool closing = false, selfClosing = false;
  std::map<std::string, std::string> attributes;
};

// Where each scan of a tag's attributes stops, found once per body, and the places from which
// the rest of a tag is known not to close. Without them each '<' of a body whose tags never
// close (an unclosed quote, a key running to the end) read it to the end again: quadratic.
class TagScan {
 public:
  // Fills the tables from right to left, each entry being its own index or the entry after it, so
  // one pass is enough. For the text a="b" the key that starts at 0 stops at 1, and the next
  // double quote from 3 is at 4. The extra entry at the end holds the size, so a lookup at the
  // very end is valid and means "not found".
  explicit TagScan(const std::string& html)
      : keyStop_(html.size() + 1),
        valueStop_(html.size() + 1),
        doubleQuote_(html.size() + 1),
        singleQuote_(html.size() + 1),
        failing_(html.size() + 1) {
    const size_t n = html.size();
    keyStop_[n] = valueStop_[n] = doubleQuote_[n] = singleQuote_[n] = n;
    for (size_t i = n; i-- > 0;) {
      const char c = html[i];
      const bool space = std::isspace(static_cast<unsigned char>(c)) != 0;
      keyStop_[i] = space || c == '=' || c == '>' || c == '/' ? i : keyStop_[i + 1];
      valueStop_[i] = space || c == '>' ? i : valueStop_[i + 1];
      doubleQuote_[i] = c == '"' ? i : doubleQuote_[i + 1];
      singleQuote_[i] = c == '\'' ? i : singleQuote_[i + 1];
    }
  }
  // The first character at or after `i` that ends a key (space, '=', '>', '/'), or a bare value.
  size_t KeyStop(size_t i) const { return keyStop_[i]; }
  size_t ValueStop(size_t i) const { return valueStop_[i]; }
  // The next `quote` at or after `i`; the body's size when there is none.
  size_t Quote(char quote, size_t i) const { return quote == '"' ? doubleQuote_[i] : singleQuote_[i]; }
  // Whether a tag's attributes read from `i` are known to reach no '>'. The outcome of reading
  // from a place depends on the place alone, so one failure stands for every later tag there.
  bool Failing(size_t i) const { return failing_[i]; }
  // Called with the places a failed reading went through: from each of them the same reading would
  // fail again.
  void MarkFailing(const std::vector<size_t>& places) {
    for (size_t i : places) failing_[i] = true;
  }

 private:
  std::vector<size_t> keyStop_, valueStop_, doubleQuote_, singleQuote_;
  std::vector<bool> failing_;
};

// The tag at `at` ('<'), and the index after it; none when it is not a tag.
std::optional<std::pair<Tag, size_t>> ParseTag(const std::string& html, size_t at, TagScan& scan) {
  // A tag needs a letter directly after '<' or "</", so "1 < 2" and "<3" are no tags. The TagScan
  // must have been made from this same `html`, since its tables are indexed by position.
  size_t i = at + 1;
  Tag tag;
  if (i < html.size() && html[i] == '/') {
    tag.closing = true;
    ++i;
  }
  const size_t nameStart = i;
  while (i < html.size() && (std::isalnum(static_cast<unsigned char>(html[i])) || html[i] == '-')) ++i;
  if (i == nameStart || !std::isalpha(static_cast<unsigned char>(html[nameStart]))) return std::nullopt;
  tag.name = Lower(html.substr(nameStart, i - nameStart));
  // The attributes as places in the body, taken out only once the tag is known to close.
  struct Span {
    size_t keyStart, keyEnd, valueStart, valueEnd;
  };
  std::vector<Span> spans;
  std::vector<size_t> visited;
  const auto fail = [&]() -> std::optional<std::pair<Tag, size_t>> {
    scan.MarkFailing(visited);
    return std::nullopt;
  };
  while (i < html.size() && html[i] != '>') {
    // An earlier tag has come past this place and found no end, so this one stops too, and the
    // places it visited are marked as well.
    if (scan.Failing(i)) return fail();
    visited.push_back(i);
    if (std::isspace(static_cast<unsigned char>(html[i]))) {
      ++i;
      continue;
    }
    if (html[i] == '/') {
      // A slash between attributes counts as self-closing. One inside a bare value does not:
      // ValueStop passes over it, so href=a/b keeps its whole path.
      tag.selfClosing = true;
      ++i;
      continue;
    }
    const size_t keyStart = i;
    i = scan.KeyStop(i);
    Span span{keyStart, i, i, i};
    if (i < html.size() && html[i] == '=') {
      ++i;
      if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
        const char quote = html[i++];
        const size_t end = scan.Quote(quote, i);
        // An opened quote without its partner would swallow the rest of the body, so this is
        // treated as no tag at all.
        if (end >= html.size()) return fail();
        span.valueStart = i;
        span.valueEnd = end;
        i = end + 1;
      } else {
        span.valueStart = i;
        i = scan.ValueStop(i);
        span.valueEnd = i;
      }
    }
    if (span.keyStart == span.keyEnd)
      ++i;
    else
      spans.push_back(span);
  }
  if (i >= html.size()) return fail();
  // Names are lowered for the lookups by the writer. Values stay raw here; their entities are
  // decoded where href, src and alt are used.
  for (const Span& a : spans)
    tag.attributes[Lower(html.substr(a.keyStart, a.keyEnd - a.keyStart))] =
        html.substr(a.valueStart, a.valueEnd - a.valueStart);
  return std::pair{std::move(tag), i + 1};
}

// The character an entity stands for (UTF-8), or none for an unknown one.
std::optional<std::string> Entity(const std::string& name) {
  static const std::map<std::string, std::string> kNamed = {{"amp", "&"},
                                                            {"lt", "<"},
                                                            {"gt", ">"},
                                                            {"quot", "\""},
                                                            {"apos", "'"},
                                                            {"nbsp", "\xC2\xA0"},
                                                            {"copy", "\xC2\xA9"},
                                                            {"mdash", "\xE2\x80\x94"},
                                                            {"ndash", "\xE2\x80\x93"},
                                                            {"hellip", "\xE2\x80\xA6"}};
  if (const auto it = kNamed.find(name); it != kNamed.end()) return it->second;
  if (name.size() < 2 || name[0] != '#') return std::nullopt;
  const bool hex = name[1] == 'x' || name[1] == 'X';
  const std::string digits = name.substr(hex ? 2 : 1);
  // Seven digits at most keep the number within 32 bits in both bases, so stoul cannot overflow:
  // "#x41" has the digits "41", which is 65, the letter A.
  if (digits.empty() || digits.size() > 7) return std::nullopt;
  for (char c : digits)
    if (!(hex ? std::isxdigit(static_cast<unsigned char>(c)) : std::isdigit(static_cast<unsigned char>(c))))
      return std::nullopt;
  const auto code = static_cast<gunichar>(std::stoul(digits, nullptr, hex ? 16 : 10));
  // Zero would end the C strings that this text later passes through; the validation refuses
  // surrogates and values beyond Unicode.
  if (code == 0 || !g_unichar_validate(code)) return std::nullopt;
  char buffer[8] = {};
  return std::string(buffer, static_cast<size_t>(g_unichar_to_utf8(code, buffer)));
}

// Goes over the text once and never reads its own output again, so "&amp;lt;" becomes the text
// "&lt;" and not "<". An unknown entity is kept letter by letter.
std::string DecodeEntities(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '&') {
      // A name of at most nine characters: looking further would read a run of '&' to its end
      // once each.
      const size_t name = std::string_view(text).substr(i + 1, 10).find(';');
      if (name != std::string_view::npos) {
        const size_t end = i + 1 + name;
        if (auto c = Entity(text.substr(i + 1, name))) {
          out += *c;
          i = end;
          continue;
        }
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

bool IsBlock(const std::string& name) {
  static const char* kBlocks[] = {"p",  "div", "section",    "article", "header", "footer", "h1", "h2",
                                  "h3", "h4",  "h5",         "h6",      "ul",     "ol",     "li", "table",
                                  "tr", "pre", "blockquote", "hr",      "thead",  "tbody"};
  return std::find(std::begin(kBlocks), std::end(kBlocks), name) != std::end(kBlocks);
}

// Pango sizes from the style sheet's pixels (at 96 dpi, 0.75 point a pixel).
std::string Size(int px) { return std::to_string(px * 768); }

// Builds the blocks from a stream of Text, Open and Close calls, with Finish as the last one,
// since it moves the blocks out. It keeps a reference to the palette, which must outlive it.
class BlockWriter {
 public:
  explicit BlockWriter(const NoticePalette& palette) : palette_(palette) {}

  void Text(const std::string& raw) {
    // Entities are decoded before spaces are collapsed, so a written "&#32;" collapses like a
    // typed space, while a no-break space is not in the list below and survives.
    std::string text = DecodeEntities(raw);
    if (pre_ == 0) {
      std::string collapsed;
      for (char c : text) {
        const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r';
        if (space) {
          if (!collapsed.empty() && collapsed.back() == ' ') continue;
          // A leading space is dropped at the start of a block or line, or after another space.
          // Looking at plain_ makes this work across tags: "a " followed by " b" in a new tag
          // gives one space.
          if (collapsed.empty() && (plain_.empty() || plain_.back() == ' ' || plain_.back() == '\n')) continue;
          collapsed.push_back(' ');
        } else {
          collapsed.push_back(c);
        }
      }
      text = collapsed;
    }
    // Must come before the prefix is written: white space between two tags would otherwise use up
    // the mark of a list item.
    if (text.empty()) return;
    if (pending_prefix_.size()) {
      Raw(pending_prefix_, pending_prefix_plain_);
      pending_prefix_.clear();
    }
    Raw(EscapeXml(text), text);
  }

  // Image, break and rule are finished here and never reach the stack. For the others the line
  // break comes before the opening markup, so that it lies outside the new tag.
  void Open(const Tag& tag) {
    const std::string& n = tag.name;
    if (n == "br") return Break(1, true);
    if (n == "hr") {
      Break(1);
      Raw("<span foreground=\"" + palette_.outline + "\">────────────────────</span>", "-");
      return Break(1);
    }
    if (n == "img") {
      const auto src = tag.attributes.find("src");
      const auto alt = tag.attributes.find("alt");
      if (src == tag.attributes.end() || Trim(src->second).empty()) return;
      // An image cuts the text in two: what came before it becomes a block of its own, and the
      // open tags carry on after it.
      Flush();
      blocks_.push_back({NoticeBlock::Kind::image, "", DecodeEntities(src->second),
                         alt == tag.attributes.end() ? "" : DecodeEntities(alt->second)});
      return;
    }
    if (n == "ul" || n == "ol") lists_.push_back({n == "ol", 0});
    // Two breaks leave one empty line, one break just starts a new line. The test for 'h' is
    // enough for the headings, because IsBlock has already narrowed the names.
    if (IsBlock(n)) Break(n == "p" || n[0] == 'h' || n == "pre" || n == "blockquote" || n == "table" ? 2 : 1);
    if (n == "li") {
      // Two spaces for each outer list; the numbers come from the list's own counter and start at
      // 1.
      std::string indent(lists_.empty() ? 0 : 2 * (lists_.size() - 1), ' ');
      std::string mark = "• ";
      if (!lists_.empty() && lists_.back().ordered) mark = std::to_string(++lists_.back().counter) + ". ";
      // The mark waits for the first text. In "<li><p>x" the paragraph may still break the line,
      // and the mark then stands beside the "x" instead of on a line above it.
      pending_prefix_ = indent + mark;
      pending_prefix_plain_ = pending_prefix_;
    }
    if (n == "td" || n == "th") {
      // The separator goes in front of each cell but the first of its row.
      if (cells_in_row_++ > 0) Raw("<span foreground=\"" + palette_.outline + "\">  │  </span>", " | ");
    }
    if (n == "tr") cells_in_row_ = 0;
    if (n == "blockquote") {
      pending_prefix_ = "<span foreground=\"" + palette_.primary + "\">▎ </span>";
      pending_prefix_plain_ = "| ";
    }
    if (n == "pre") ++pre_;
    if (n == "script" || n == "style") ++skip_;
    // Tags without markup of their own are pushed too, so that their closing tag finds them and
    // sets back what was changed here.
    Push(n, Markup(tag));
  }

  void Close(const std::string& n) {
    if (n == "br" || n == "hr" || n == "img") return;
    const auto it = std::find_if(open_.rbegin(), open_.rend(), [&](const OpenTag& o) { return o.name == n; });
    if (it == open_.rend()) return;  // a stray closing tag
    // Closes the inner tags that were left open as well: "<b><i>x</b>" gives "<b><i>x</i></b>",
    // and a later "</i>" is stray. Pango needs this strict nesting.
    while (!open_.empty()) {
      OpenTag top = open_.back();
      open_.pop_back();
      if (!top.closer.empty()) markup_ += top.closer;
      if (top.name == "pre" && pre_ > 0) --pre_;
      if ((top.name == "script" || top.name == "style") && skip_ > 0) --skip_;
      if ((top.name == "ul" || top.name == "ol") && !lists_.empty()) lists_.pop_back();
      if (IsBlock(top.name))
        Break(top.name == "p" || top.name[0] == 'h' || top.name == "pre" || top.name == "blockquote" ? 2 : 1);
      if (top.name == n) break;
    }
  }

  bool skipping() const { return skip_ > 0; }

  std::vector<NoticeBlock> Finish() {
    Flush();
    return std::move(blocks_);
  }

 private:
  // The opener is kept along with the closer because Flush writes it again at the start of the
  // next block.
  struct OpenTag {
    std::string name, opener, closer;
  };
  struct List {
    bool ordered = false;
    int counter = 0;
  };

  std::pair<std::string, std::string> Markup(const Tag& tag) const {
    const std::string& n = tag.name;
    // Begins with the quote that ends the value before it, so each use must leave that attribute
    // open, as in weight="bold.
    const std::string fg = "\" foreground=\"";
    if (n == "b") return {"<b>", "</b>"};
    if (n == "strong") return {"<span weight=\"bold" + fg + palette_.primary + "\">", "</span>"};
    if (n == "i" || n == "em") return {"<i>", "</i>"};
    if (n == "u") return {"<u>", "</u>"};
    if (n == "s" || n == "del" || n == "strike") return {"<s>", "</s>"};
    if (n == "a") {
      const auto href = tag.attributes.find("href");
      const std::string url = href == tag.attributes.end() ? "" : DecodeEntities(href->second);
      return {
          "<a href=\"" + EscapeXml(url) + "\"><span weight=\"500" + fg + palette_.primary + "\" underline=\"single\">",
          "</span></a>"};
    }
    if (n == "h1" || n == "h2" || n == "h3" || n == "h4" || n == "h5" || n == "h6") {
      // The headings from h4 on share 14 pixels, the size of the normal notice text, and stand out
      // by weight and colour alone.
      const int px = n == "h1" ? 24 : n == "h2" ? 20 : n == "h3" ? 16 : 14;
      return {"<span size=\"" + Size(px) + "\" weight=\"bold" + fg + palette_.onSurface + "\">", "</span>"};
    }
    if (n == "code" || n == "pre")
      return {"<span font_family=\"JetBrainsMono, monospace\" size=\"" + Size(13) + "\">", "</span>"};
    if (n == "th") return {"<b>", "</b>"};
    if (n == "blockquote") return {"<span style=\"italic" + fg + palette_.onSurfaceVariant + "\">", "</span>"};
    return {"", ""};
  }

  void Push(const std::string& name, std::pair<std::string, std::string> markup) {
    markup_ += markup.first;
    open_.push_back({name, std::move(markup.first), std::move(markup.second)});
  }

  void Raw(const std::string& markup, const std::string& plain) {
    // Drops text and breaks inside script and style. Push bypasses this, so openers and closers
    // still pair up there.
    if (skip_ > 0) return;
    markup_ += markup;
    plain_ += plain;
  }

  // Ends the line (and leaves `lines` - 1 empty ones) unless the text already does.
  void Break(int lines, bool always = false) {
    // Nothing is written yet in this block, so a break would only leave an empty line at its top;
    // "br" insists by `always`.
    if (plain_.empty() && !always) return;
    while (!plain_.empty() && plain_.back() == ' ') {
      plain_.pop_back();
      if (!markup_.empty() && markup_.back() == ' ') markup_.pop_back();
    }
    int have = 0;
    // Counted in plain_, since markup_ may end in a closing tag. After a list item there is one
    // break already: the end of the list adds none, and a paragraph that follows adds one more.
    for (auto it = plain_.rbegin(); it != plain_.rend() && *it == '\n'; ++it) ++have;
    if (always) have = 0;
    for (; have < lines; ++have) Raw("\n", "\n");
  }

  // Ends the current block: its open tags closed, then opened again in the next one.
  void Flush() {
    while (!plain_.empty() && plain_.back() == ' ' && !markup_.empty() && markup_.back() == ' ') {
      plain_.pop_back();
      markup_.pop_back();
    }
    std::string closers;
    // Innermost first. With an image after the "x", "a <b>x" becomes "a <b>x</b>", and the next
    // block starts with "<b>".
    for (auto it = open_.rbegin(); it != open_.rend(); ++it) closers += it->closer;
    std::string markup = markup_ + closers;
    const std::string text = Trim(plain_);
    // A block with only white space is left out, but its open tags are still carried over below.
    if (!text.empty()) {
      // Trailing breaks are the block's margin, not content.
      while (!markup.empty() && (markup.back() == '\n')) markup.pop_back();
      if (!noticeMarkupText(markup)) markup = EscapeXml(text);
      blocks_.push_back({NoticeBlock::Kind::markup, Trim(markup), "", ""});
    }
    markup_.clear();
    plain_.clear();
    // plain_ stays empty although markup_ holds the openers again, so the next block counts as not
    // yet begun.
    for (const auto& o : open_) markup_ += o.opener;
  }

  const NoticePalette& palette_;
  std::vector<OpenTag> open_;
  std::vector<List> lists_;
  std::vector<NoticeBlock> blocks_;
  // plain_ is the text of markup_ without tags; Raw adds to both, so new output should go through
  // it.
  std::string markup_, plain_, pending_prefix_, pending_prefix_plain_;
  // Depths rather than flags, so that the inner of two nested "pre" tags does not end the outer
  // one.
  int pre_ = 0, skip_ = 0, cells_in_row_ = 0;
};

}  // namespace

// Works line by line with at most one of paragraph, list, quote and table open: a line of another
// kind calls closeBlocks before it starts its own. The first kind that fits a line wins, so the
// order of the tests matters.
std::string markdownToHtml(const std::string& markdown) {
  std::string html, paragraph, code, list;  // list: "ul" or "ol" while one is open
  bool fenced = false, inQuote = false, inTable = false, tableHead = false;
  auto flushParagraph = [&] {
    // The line breaks kept within a paragraph turn into spaces later, when the writer collapses
    // white space.
    if (!Trim(paragraph).empty()) html += "<p>" + MarkdownInline(Trim(paragraph)) + "</p>\n";
    paragraph.clear();
  };
  auto closeBlocks = [&] {
    flushParagraph();
    if (!list.empty()) html += "</" + list + ">\n";
    list.clear();
    if (inQuote) html += "</blockquote>\n";
    inQuote = false;
    if (inTable) html += "</table>\n";
    inTable = false;
  };
  for (const auto& line : Lines(markdown)) {
    // A fence must start in the first column, and what follows the three backticks is dropped.
    // Until the next fence each line is taken as code, blank ones included.
    if (line.rfind("```", 0) == 0) {
      if (fenced) {
        html += "<pre><code>" + EscapeXml(code) + "</code></pre>\n";
        code.clear();
      } else {
        closeBlocks();
      }
      fenced = !fenced;
      continue;
    }
    if (fenced) {
      code += line + "\n";
      continue;
    }
    if (Trim(line).empty()) {
      closeBlocks();
    } else if (const auto heading = scan::markdownHeading(line)) {
      closeBlocks();
      const std::string level = std::to_string(heading->level);
      html += "<h" + level + ">" + MarkdownInline(std::string(heading->text)) + "</h" + level + ">\n";
    } else if (scan::isMarkdownRule(line)) {
      closeBlocks();
      html += "<hr>\n";
    } else if (const auto quote = scan::markdownQuote(line)) {
      if (!inQuote) {
        closeBlocks();
        html += "<blockquote>";
        inQuote = true;
      } else {
        // Quote lines that follow each other share one blockquote, each on its own line.
        html += "<br>";
      }
      html += MarkdownInline(std::string(*quote));
    } else if (scan::isMarkdownTableRow(line)) {
      if (!inTable) {
        closeBlocks();
        html += "<table>\n";
        inTable = tableHead = true;
      }
      // The separator row only sits between head and body and gives no output. It leaves tableHead
      // alone: the first row with cells is the head.
      if (scan::isMarkdownTableSeparator(Trim(line))) continue;
      html += "<tr>";
      for (const auto& cell : TableCells(line))
        html += (tableHead ? "<th>" : "<td>") + MarkdownInline(cell) + (tableHead ? "</th>" : "</td>");
      html += "</tr>\n";
      tableHead = false;
    } else if (const auto bullet = scan::markdownBullet(line), numbered = scan::markdownNumbered(line);
               bullet || numbered) {
      const std::string kind = numbered ? "ol" : "ul";
      // Going from bullets to numbers ends the first list and opens another; the same kind just
      // adds an item.
      if (list != kind) {
        closeBlocks();
        html += "<" + kind + ">\n";
        list = kind;
      }
      html += "<li>" + MarkdownInline(std::string(numbered ? *numbered : *bullet)) + "</li>\n";
    } else {
      if (!list.empty() || inQuote || inTable) closeBlocks();
      paragraph += (paragraph.empty() ? "" : "\n") + line;
    }
  }
  // A fence left open at the end still gives its code. closeBlocks ran when it opened, so nothing
  // else is pending here.
  if (fenced) html += "<pre><code>" + EscapeXml(code) + "</code></pre>\n";
  closeBlocks();
  return html;
}

// Text without any tag is wrapped in a paragraph as it is, not escaped: its entities are still
// decoded later.
std::string noticeHtml(const std::string& content) {
  if (richhtml::isNoticeMarkdown(content)) return markdownToHtml(content);
  if (!scan::holdsHtmlTag(content)) return "<p>" + content + "</p>";
  return content;
}

std::vector<NoticeBlock> htmlToNoticeBlocks(const std::string& html, const NoticePalette& palette) {
  BlockWriter writer(palette);
  // A tag ends at a '>', so none opens after the last one: without this, each '<' of a long run
  // without one would be read to the end of the body again.
  const size_t lastClose = html.rfind('>');
  std::optional<TagScan> scan;  // made at the first '<' that may open a tag
  // Start of the text not yet written. A '<' that is no tag only moves `i`, so "1 < 2 <b>" hands
  // over "1 < 2 " in one piece when the real tag comes.
  size_t text = 0;
  for (size_t i = 0; i < html.size();) {
    if (html[i] != '<') {
      ++i;
      continue;
    }
    if (html.compare(i, 4, "<!--") == 0) {
      if (!writer.skipping()) writer.Text(html.substr(text, i - text));
      const size_t end = html.find("-->", i + 4);
      // A comment that is never closed takes the rest of the body with it.
      i = text = end == std::string::npos ? html.size() : end + 3;
      continue;
    }
    auto tag = lastClose != std::string::npos && i < lastClose ? ParseTag(html, i, scan ? *scan : scan.emplace(html))
                                                               : std::nullopt;
    if (!tag) {
      ++i;
      continue;
    }
    // The text before the tag must be written first, while the state it belongs to is still in
    // force. Inside script or style it is passed over.
    if (!writer.skipping()) writer.Text(html.substr(text, i - text));
    if (tag->first.closing)
      writer.Close(tag->first.name);
    else
      writer.Open(tag->first);
    // "<b/>" is opened and closed at once, so it styles nothing after it.
    if (tag->first.selfClosing && !tag->first.closing) writer.Close(tag->first.name);
    i = text = tag->second;
  }
  if (!writer.skipping()) writer.Text(html.substr(text));
  return writer.Finish();
}

std::optional<std::string> noticeMarkupText(const std::string& markup) {
  // The label takes links out before Pango reads the rest.
  const std::string checked = scan::linksAsSpans(markup);
  char* text = nullptr;
  if (!pango_parse_markup(checked.c_str(), -1, 0, nullptr, &text, nullptr, nullptr)) return std::nullopt;
  std::string out = text;
  g_free(text);
  return out;
}

bool isOpenableNoticeLink(const std::string& url) {
  const std::string u = Trim(url);
  if (u.empty()) return false;
  // Only an address with a scheme counts, such as "https:" or "mailto:"; a relative one like
  // "/help" has no base here to be opened from.
  char* scheme = g_uri_parse_scheme(u.c_str());
  const bool has = scheme != nullptr;
  g_free(scheme);
  return has;
}

}  // namespace zelk::app::dashboard
