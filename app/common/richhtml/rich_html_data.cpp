/*
 * Turns text that may be Markdown, HTML or plain into HTML for a renderer, and readies image URLs
 * and their request headers. resolveRichHtmlData chooses the path: looksLikeMarkdown sends text to
 * markdownToHtml, other text with a tag goes to prepareHtmlForRenderer, and the rest is escaped
 * into a paragraph. The pattern work goes through Re, whose cache is the only shared state and is
 * guarded by a mutex.
 */
#include "app/common/richhtml/rich_html_data.h"

#include <md4c-html.h>
#include <re2/re2.h>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace zelk::app::richhtml {
namespace {

std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1);
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The patterns, compiled once; RE2 keeps the whole scan linear.
const RE2& Re(const char* pattern) {
  static std::mutex mu;
  // Entries are never removed and each pattern sits behind its own pointer, so a returned
  // reference stays good after the lock is released and the map grows.
  static std::map<std::string, std::unique_ptr<RE2>>* cache = new std::map<std::string, std::unique_ptr<RE2>>();
  std::lock_guard lock(mu);
  auto& slot = (*cache)[pattern];
  if (!slot) {
    RE2::Options o;
    o.set_log_errors(false);
    o.set_max_mem(64 << 20);
    slot = std::make_unique<RE2>(pattern, o);
  }
  return *slot;
}

bool Has(const std::string& text, const char* pattern) { return RE2::PartialMatch(text, Re(pattern)); }

size_t Count(const std::string& text, const char* pattern) {
  re2::StringPiece input(text);
  size_t n = 0;
  while (RE2::FindAndConsume(&input, Re(pattern))) {
    ++n;
    if (input.empty()) break;
  }
  return n;
}

void ReplaceAll(std::string& text, const char* pattern, const char* rewrite) {
  RE2::GlobalReplace(&text, Re(pattern), rewrite);
}

// A trailing newline yields a last empty line and empty text yields one line, so joining with
// newlines restores the text.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// Replaces every occurrence in one pass and moves on past each replacement, so nothing is decoded
// twice: &amp;amp; becomes &amp; and not a bare ampersand.
std::string UntilFirst(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace

std::string escapePlainText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out += c;
    }
  }
  return out;
}

bool looksLikeHtmlDocument(const std::string& text) {
  const auto b = text.find_first_not_of(" \t\r\n\f\v");
  // Text of white space alone gives an empty head, as substr accepts a start equal to the size.
  const std::string head = Lower(text.substr(b == std::string::npos ? text.size() : b, 16));
  if (head.starts_with("<!doctype") || head.starts_with("<html")) return true;
  if (Has(text, R"((?i)<body[\s>])")) return true;
  // Opening and closing tags both count, so a single paragraph with its end tag already makes two.
  return Count(text, R"((?i)</?(?:div|p|h[1-6]|ul|ol|li|table|img|a|span|section|article)\b)") >= 2;
}

bool looksLikeMarkdown(const std::string& text) {
  if (Trim(text).empty()) return false;
  if (looksLikeHtmlDocument(text)) return false;
  if (Has(text, R"((?i)<\s*(?:img|div|p|h[1-6]|ul|ol|blockquote|table)\b)")) return false;
  // Two opening tags of any name rule Markdown out, while one does not: bold stars beside a single
  // b element are still Markdown.
  if (Has(text, R"((?i)<[a-z][\s\S]*?>)") && Count(text, R"((?i)<[a-z][a-z0-9]*\b)") >= 2) return false;
  for (const char* p : {R"((?m)^#{1,6}\s)", R"(\*\*[^*\n]+\*\*)", R"(!\[.*?\]\(.*?\))", R"((?m)^\s*[-*+]\s+\S)",
                        R"((?m)^\s*\d+\.\s+\S)", R"((?m)^```)", R"((?m)^\|.*\|$)"}) {
    if (Has(text, p)) return true;
  }
  // Text without marks or tags counts as Markdown from four lines on.
  return Lines(text).size() > 3 && text.find('<') == std::string::npos;
}

std::string unwrapCustomHtmlStyleShell(const std::string& html) {
  std::string inner;
  // The greedy group runs to the last closing div, so nested divs stay whole.
  if (RE2::FullMatch(html, Re(R"((?i)<div[^>]*class="[^"]*custom-html-style[^"]*"[^>]*>([\s\S]*)</div>\s*)"), &inner))
    return Trim(inner);
  return html;
}

std::string preprocessHybridMarkdownHeaders(const std::string& html) {
  std::string out;
  out.reserve(html.size());
  bool first = true;
  for (const std::string& line : Lines(html)) {
    if (!first) out += '\n';
    first = false;
    const std::string trimmed = Trim(line);
    std::string hashes, title;
    // A line of ## News becomes an h2 element; #News, without the space, and lines that begin with
    // a tag stay as they are.
    if (!trimmed.empty() && trimmed[0] != '<' && RE2::FullMatch(trimmed, Re(R"((#{1,6})\s+(.+))"), &hashes, &title)) {
      const std::string n = std::to_string(hashes.size());
      out += "<h" + n + ">" + Trim(title) + "</h" + n + ">";
    } else {
      out += line;
    }
  }
  return out;
}

std::string prepareHtmlForRenderer(const std::string& input) {
  std::string html = Trim(input);
  if (html.empty()) return html;
  // The shell comes off first, because a heading on the same line as its opening div would
  // otherwise be passed over.
  html = preprocessHybridMarkdownHeaders(unwrapCustomHtmlStyleShell(html));
  if (html.starts_with("\xEF\xBB\xBF")) html.erase(0, 3);
  ReplaceAll(html, R"((?i)<!DOCTYPE[^>]*>)", "");
  ReplaceAll(html, R"((?i)<style[^>]*>[\s\S]*?</style>)", "");
  ReplaceAll(html, R"((?i)<head[^>]*>[\s\S]*?</head>)", "");
  std::string body;
  if (RE2::PartialMatch(html, Re(R"((?i)<body[^>]*>([\s\S]*?)</body>)"), &body)) {
    html = Trim(body);
  } else {
    // Without a body pair only the html tags go and their content stays.
    ReplaceAll(html, R"((?i)</?html[^>]*>)", "");
  }
  ReplaceAll(html, R"((?i)<script[^>]*>[\s\S]*?</script>)", "");
  ReplaceAll(html, R"((?i)<link[^>]*/?>)", "");
  ReplaceAll(html, R"((?i)<meta[^>]*/?>)", "");
  ReplaceAll(html, R"((?i)<title[^>]*>[\s\S]*?</title>)", "");
  // Must run before the plain button rewrite below, which would turn the inner button into a span
  // and leave this pattern nothing to match.
  ReplaceAll(html, R"((?i)<a(\s[^>]*)>\s*<button[^>]*>([\s\S]*?)</button>\s*</a>)",
             R"(<a\1 class="html-import-btn"><span class="html-btn">\2</span></a>)");
  ReplaceAll(html, R"((?i)<button([^>]*)>([\s\S]*?)</button>)", R"(<span class="html-btn"\1>\2</span>)");
  ReplaceAll(html, R"((?i)<i[^>]*class="[^"]*fa[^"]*"[^>]*>\s*</i>)", "");
  return Trim(html);
}

std::string markdownToHtml(const std::string& markdown) {
  std::string out;
  const unsigned flags = MD_DIALECT_GITHUB;
  (void)md_html(
      markdown.data(), static_cast<MD_SIZE>(markdown.size()),
      [](const MD_CHAR* text, MD_SIZE size, void* user) { static_cast<std::string*>(user)->append(text, size); }, &out,
      flags, 0);
  return out;
}

std::string resolveRichHtmlData(const std::string& content) {
  const std::string text = Trim(content);
  if (text.empty()) return "<p></p>";
  if (looksLikeMarkdown(text)) return markdownToHtml(text);
  // Tested after Markdown, since Markdown may hold a tag too.
  if (Has(text, R"((?i)<[a-zA-Z][\s\S]*?>)")) return prepareHtmlForRenderer(text);
  return "<p>" + escapePlainText(text) + "</p>";
}

std::string normalizeRichHtmlImageUrl(const std::string& src) {
  std::string url = Trim(src);
  if (url.empty()) return url;
  if (url.starts_with("//")) url = "https:" + url;
  url = UntilFirst(std::move(url), "&amp;", "&");
  url = UntilFirst(std::move(url), "&#47;", "/");
  return UntilFirst(std::move(url), "&quot;", "\"");
}

std::map<std::string, std::string> httpHeadersForRichHtmlImage(const std::string& url) {
  std::map<std::string, std::string> headers{
      {"User-Agent", "Mozilla/5.0 (libcurl) Trevanox50"},
      {"Accept", "image/avif,image/webp,image/apng,image/*,*/*;q=0.8"},
  };
  std::string scheme, host;
  // User info before the @, the port and the path are left out of the Referer; an empty host, as
  // in a file URL with three slashes, gives none.
  if (RE2::PartialMatch(url, Re(R"(^([A-Za-z][A-Za-z0-9+.\-]*)://(?:[^/?#@]*@)?(\[[^\]]*\]|[^/?#:]*))"), &scheme,
                        &host) &&
      !host.empty()) {
    headers["Referer"] = scheme + "://" + host + "/";
  }
  return headers;
}

}  // namespace zelk::app::richhtml
