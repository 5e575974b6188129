// Rich panel content as an article body and as a notice: resolved (plain, Markdown or HTML, each
// its own way) and read into the view's blocks. Every run of text must be markup the toolkit accepts, nothing of a
// script may reach a block, the nesting of the blocks stays within the limit and the text within its cap.
#include <pango/pango.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "app/common/richhtml/notice_content.h"
#include "app/common/richhtml/rich_html_data.h"
#include "app/common/richhtml/rich_html_document.h"
#include "fuzz/check.h"

namespace richhtml = zelk::app::richhtml;

namespace {

void Check(const std::vector<richhtml::RichBlock>& blocks, size_t depth, size_t& text) {
  ZELK_FUZZ_CHECK(depth <= 200, "blocks nest within the limit");
  for (const auto& b : blocks) {
    ZELK_FUZZ_CHECK(b.tag != "script" && b.tag != "style" && b.tag != "iframe", "no script, style or frame block");
    if (b.kind == richhtml::RichBlockKind::text) {
      GError* error = nullptr;
      const bool parsed =
          pango_parse_markup(richhtml::markupWithoutLinks(b.markup).c_str(), -1, 0, nullptr, nullptr, nullptr, &error);
      if (!parsed) std::fprintf(stderr, "markup %s: %s\n", b.markup.c_str(), error ? error->message : "?");
      if (error) g_error_free(error);
      ZELK_FUZZ_CHECK(parsed, "the markup parses");
      text += b.markup.size();
    }
    Check(b.children, depth + 1, text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string html = richhtml::resolveRichHtmlData(input);
  richhtml::RichLimits limits;
  limits.maxTextBytes = 8192;
  const richhtml::RichDocument doc = richhtml::parseRichHtml(html, {}, limits);
  size_t text = 0;
  Check(doc.blocks, 0, text);
  // The cap stops a run once it is past; open and close tags come on top of the text.
  ZELK_FUZZ_CHECK(text <= 64 * limits.maxTextBytes, "the text stays near its cap");
  // The notice centre reads the same content its own way, into the same view.
  size_t noticeText = 0;
  Check(richhtml::parseRichHtml(richhtml::noticeContentToHtml(input), {}, limits).blocks, 0, noticeText);
  ZELK_FUZZ_CHECK(noticeText <= 64 * limits.maxTextBytes, "a notice's text stays near its cap");
  (void)richhtml::looksLikeMarkdown(input);
  (void)richhtml::prepareHtmlForRenderer(input);
  return 0;
}
