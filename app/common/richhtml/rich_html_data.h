// Panel content (plain text, Markdown, an HTML fragment or a whole document, or HTML with
// Markdown headings) turned into one HTML fragment the rich HTML view lays out, and the
// address and request headers of its images. Detection is a few regular-expression scans
// (RE2: linear in the text, whatever it holds); nothing here fails.
#pragma once

#include <map>
#include <string>

namespace zelk::app::richhtml {

std::string resolveRichHtmlData(const std::string& content);
bool looksLikeMarkdown(const std::string& text);
bool looksLikeHtmlDocument(const std::string& text);
// The renderer's input: no document shell, no head, style, script, link, meta or title, the
// buttons as styled spans.
std::string prepareHtmlForRenderer(const std::string& html);
std::string unwrapCustomHtmlStyleShell(const std::string& html);
std::string preprocessHybridMarkdownHeaders(const std::string& html);
std::string escapePlainText(const std::string& text);
// GitHub-flavoured Markdown as HTML, raw HTML kept.
std::string markdownToHtml(const std::string& markdown);

std::string normalizeRichHtmlImageUrl(const std::string& src);
std::map<std::string, std::string> httpHeadersForRichHtmlImage(const std::string& url);

}  // namespace zelk::app::richhtml
