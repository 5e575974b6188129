/*
 * Splits UTF-8 text into plain and emoji runs so that the emoji can be given a font of their own,
 * then shows the runs in one label. EmojiSpans walks the text by byte offset and asks EmojiEnd at
 * each character whether an emoji starts there; SpanMarkup turns the resulting spans into Pango
 * markup, which the EmojiText constructor sets before it chooses wrapping and ellipsis.
 */
#include "app/widgets/text/emoji_text.h"

#include <glib.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fmt/format.h>

#include "app/widgets/theme/paint.h"

namespace zelk::app::widgets {
namespace {

constexpr UChar32 kZwj = 0x200D;
constexpr UChar32 kVs16 = 0xFE0F;
constexpr UChar32 kKeycap = 0x20E3;

bool IsRegional(UChar32 c) { return c >= 0x1F1E6 && c <= 0x1F1FF; }
bool IsModifier(UChar32 c) { return c >= 0x1F3FB && c <= 0x1F3FF; }
bool IsTag(UChar32 c) { return c >= 0xE0020 && c <= 0xE007F; }
bool IsPictographic(UChar32 c) {
  return u_hasBinaryProperty(c, UCHAR_EXTENDED_PICTOGRAPHIC) || u_hasBinaryProperty(c, UCHAR_EMOJI_PRESENTATION);
}
bool IsKeycapBase(UChar32 c) { return (c >= '0' && c <= '9') || c == '#' || c == '*'; }

struct Reader {
  const std::string* s;
  int32_t at = 0;
  // Gives -1 at the end and a negative value for malformed UTF-8, so neither matches a character
  // class. At the end `next` is left unset, so Take needs at least one byte remaining.
  UChar32 Peek(int32_t* next = nullptr) const {
    if (at >= static_cast<int32_t>(s->size())) return -1;
    int32_t i = at;
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s->data()), i, static_cast<int32_t>(s->size()), c);
    if (next) *next = i;
    return c;
  }
  UChar32 Take() {
    int32_t next;
    UChar32 c = Peek(&next);
    at = next;
    return c;
  }
};

// The end of the emoji that starts at `start`, or `start` when none does.
int32_t EmojiEnd(const std::string& s, int32_t start) {
  Reader r{&s, start};
  UChar32 first = r.Take();
  if (IsRegional(first)) {
    // Two regional indicators make one flag, so four in a row become two emoji; a lone one still
    // counts.
    if (IsRegional(r.Peek())) r.Take();
    return r.at;
  }
  if (IsKeycapBase(first)) {
    if (r.Peek() == kVs16) r.Take();
    // Without the keycap mark a digit, # or * is ordinary text, even when a variation selector
    // follows it.
    if (r.Peek() != kKeycap) return start;
    r.Take();
    return r.at;
  }
  if (!IsPictographic(first)) return start;
  for (;;) {
    UChar32 c = r.Peek();
    if (c == kVs16 || IsModifier(c) || IsTag(c)) {
      r.Take();
      continue;
    }
    if (c == kZwj) {
      // Looks past the joiner on a copy, so a joiner with no pictograph after it stays outside the
      // emoji. Woman, joiner, laptop is one emoji of 4 + 3 + 4 = 11 bytes.
      Reader after = r;
      after.Take();
      if (IsPictographic(after.Peek())) {
        after.Take();
        r = after;
        continue;
      }
    }
    return r.at;
  }
}

}  // namespace

std::vector<TextSpan> EmojiSpans(const std::string& text, const TextStyle& style) {
  std::vector<TextSpan> spans;
  TextStyle emoji = style;
  emoji.family = "Twemoji";
  int32_t plainStart = 0, at = 0;
  const int32_t size = static_cast<int32_t>(text.size());
  while (at < size) {
    int32_t end = EmojiEnd(text, at);
    if (end == at) {
      // Steps over a whole character, since a single byte could land inside a multibyte sequence.
      Reader r{&text, at};
      r.Take();
      at = r.at;
      continue;
    }
    // Adjacent emoji leave no plain text between them, so no empty span is added.
    if (at > plainStart) spans.push_back({text.substr(plainStart, at - plainStart), style});
    spans.push_back({text.substr(at, end - at), emoji});
    at = plainStart = end;
  }
  if (plainStart < size) spans.push_back({text.substr(plainStart), style});
  return spans;
}

std::string SpanMarkup(const std::vector<TextSpan>& spans, double scale) {
  std::string markup;
  for (const auto& span : spans) {
    // Unescaped, a & or < in the text would be read as markup.
    gchar* escaped = g_markup_escape_text(span.text.c_str(), static_cast<gssize>(span.text.size()));
    // Pango takes an integer font_size in 1024ths of a point: size 14 at scale 1 gives 14336.
    std::string attrs = fmt::format(" font_size=\"{}\" font_weight=\"{}\"",
                                    static_cast<int>(span.style.size * scale * 1024), span.style.weight);
    if (span.style.family) {
      gchar* family = g_markup_escape_text(span.style.family->c_str(), -1);
      attrs += fmt::format(" font_family=\"{}\"", family);
      g_free(family);
    }
    if (span.style.color) attrs += fmt::format(" foreground=\"{}\"", colour::Hex(*span.style.color));
    markup += fmt::format("<span{}>{}</span>", attrs, escaped);
    g_free(escaped);
  }
  return markup;
}

EmojiText::EmojiText(const std::string& text, const TextStyle& style, double textScale, std::optional<int> maxLines,
                     bool ellipsize) {
  set_markup(SpanMarkup(EmojiSpans(text, style), textScale));
  set_xalign(0);
  if (maxLines) {
    set_wrap(*maxLines > 1);
    set_lines(*maxLines);
  } else {
    set_wrap(true);
  }
  set_ellipsize(ellipsize ? Pango::EllipsizeMode::END : Pango::EllipsizeMode::NONE);
  // With no ellipsis to shorten the text, whatever exceeds the label's box is clipped.
  if (!ellipsize && maxLines) set_overflow(Gtk::Overflow::HIDDEN);
}

}  // namespace zelk::app::widgets
