/*
 * Builds the look of rich HTML content as a map from selector to properties, then writes that map
 * out as CSS text. buildRichHtmlStyles draws its colours and some heading sizes from the theme,
 * while margins and paddings are fixed numbers. richHtmlCss leaves out margins and centring, which
 * ApplyMargins in the view reads from the same map and sets on the widgets. Neither function keeps
 * state, so a new theme means calling both again.
 */
#include "app/widgets/richhtml/rich_html_styles.h"

#include <fmt/format.h>

#include "app/widgets/theme/paint.h"

namespace zelk::app::widgets {
namespace {

// Edges are given in the order top, right, bottom, left, the same order CSS uses for its
// four-value shorthand.
RichEdges All(double v) { return {v, v, v, v}; }
RichEdges Vertical(double v) { return {v, 0, v, 0}; }
RichEdges Sides(double vertical, double horizontal) { return {vertical, horizontal, vertical, horizontal}; }

// The plain "{}" format ignores the locale, so 1.5 gives "1.5px" with a dot, as CSS needs, even
// where the user's decimal sign is a comma.
std::string Px(double v) { return fmt::format("{}px", v); }
// Sides(12, 20) comes out as 12, 20, 12, 20: top, right, bottom, left.
std::string EdgesCss(const RichEdges& e) {
  return Px(e.top) + " " + Px(e.right) + " " + Px(e.bottom) + " " + Px(e.left);
}

}  // namespace

// The designated initialisers below must name fields in the order RichStyle declares them, or the
// code does not compile. A field left out stays unset and writes no CSS.
std::map<std::string, RichStyle> buildRichHtmlStyles(const colour::ColorScheme& s, const TextTheme& t) {
  const Color text = s.onSurface, muted = s.onSurfaceVariant, accent = s.primary, onAccent = s.onPrimary,
              rule = s.outline;
  const Color code = s.surfaceContainerHighest.withAlpha(0.55), tint = s.primaryContainer.withAlpha(0.35);
  std::map<std::string, RichStyle> m;
  m["body"] = {.margin = All(0), .padding = All(0), .fontSize = 14, .lineHeight = 1.65, .color = text};
  m["div"] = {.margin = All(0), .padding = All(0), .color = text};
  m["span"] = {.color = text};
  m["a"] = {.fontWeight = 500, .color = accent, .underline = true};
  m[".html-import-btn"] = {.margin = Vertical(12), .underline = false, .block = true};
  m[".html-btn"] = {.padding = Sides(12, 20),
                    .fontWeight = 700,
                    .color = onAccent,
                    .background = accent,
                    .underline = false,
                    .center = true,
                    .block = true};
  m[".container"] = {.margin = All(0), .padding = All(0)};
  m[".custom-html-style"] = {.margin = All(0), .padding = All(0), .widthAuto = true};
  m[".info-box"] = {
      .margin = Vertical(12), .padding = All(14), .background = code, .borderLeft = RichBorder{accent, 4}};
  m[".oneclick-block"] = {.margin = Vertical(16),
                          .padding = All(16),
                          .background = tint,
                          .borderAll = RichBorder{accent.withAlpha(0.5), 1.5},
                          .center = true};
  // Copies the finished entry, so ".info-box" has to be filled in before this line. Only the
  // margin then differs: 10 above and below in place of 12.
  m[".faq-item"] = m[".info-box"];
  m[".faq-item"].margin = Vertical(10);
  m[".faq-question"] = {.margin = RichEdges{0, 0, 8, 0}, .fontSize = 16, .fontWeight = 700, .color = text};
  m[".faq-answer"] = {.lineHeight = 1.65, .color = muted};
  m[".tutorial-image"] = {.margin = Vertical(12), .center = true};
  m[".step-text"] = {.margin = RichEdges{0, 0, 12, 0}};
  m[".step-image"] = {.margin = Vertical(12)};
  m["p"] = {.margin = RichEdges{0, 0, 12, 0}, .lineHeight = 1.65, .color = text};
  m["strong"] = {.fontWeight = 700, .color = accent};
  m["b"] = {.fontWeight = 700, .color = text};
  // The theme has no small headline: its size is the default.
  m["h1"] = {.margin = RichEdges{20, 0, 12, 0}, .fontSize = 24, .fontWeight = 700, .color = text};
  m["h2"] = {.margin = RichEdges{18, 0, 10, 0}, .fontSize = t.titleLarge.size, .fontWeight = 700, .color = text};
  m["h3"] = {.margin = RichEdges{14, 0, 8, 0}, .fontSize = t.titleMedium.size, .fontWeight = 700, .color = text};
  m["h4"] = {.margin = RichEdges{12, 0, 6, 0}, .fontSize = t.titleSmall.size, .fontWeight = 700, .color = text};
  m["ul"] = {.margin = Vertical(6)};
  // A copy too, so "ul" must be set first.
  m["ol"] = m["ul"];
  m["li"] = {.margin = RichEdges{0, 0, 8, 0}, .lineHeight = 1.65};
  m["hr"] = {.margin = Vertical(16), .borderTop = RichBorder{rule.withAlpha(0.45), 1}};
  m["table"] = {.margin = Vertical(10), .borderAll = RichBorder{rule.withAlpha(0.3), 1}};
  m["th"] = {.padding = Sides(6, 8), .fontWeight = 700, .background = tint};
  m["td"] = {.padding = Sides(6, 8), .borderAll = RichBorder{rule.withAlpha(0.25), 1}};
  m["code"] = {.fontSize = 13, .background = code};
  m["pre"] = {.margin = Vertical(10), .padding = All(10), .background = code};
  m["blockquote"] = {.margin = Vertical(10),
                     .padding = RichEdges{0, 0, 0, 10},
                     .italic = true,
                     .color = muted,
                     .borderLeft = RichBorder{accent.withAlpha(0.6), 3}};
  m["img"] = {.margin = Vertical(10)};
  return m;
}

// Walks the map in key order and writes at most one rule per selector.
std::string richHtmlCss(const std::map<std::string, RichStyle>& styles) {
  std::string css;
  for (const auto& [selector, st] : styles) {
    // ".info-box" becomes ".zk-rich .rh-c-info-box" and "p" becomes ".zk-rich .rh-p". ClassesFor
    // in the view puts the same names on the widgets, so the two must change together.
    const std::string target =
        selector.starts_with(".") ? ".zk-rich .rh-c-" + selector.substr(1) : ".zk-rich .rh-" + selector;
    std::string body;
    // Margins are the widgets' own (set where they are placed); the rest is style.
    if (st.padding) body += "padding: " + EdgesCss(*st.padding) + "; ";
    if (st.fontSize) body += "font-size: " + Px(*st.fontSize) + "; ";
    if (st.lineHeight) body += fmt::format("line-height: {}; ", *st.lineHeight);
    if (st.fontWeight) body += fmt::format("font-weight: {}; ", *st.fontWeight);
    if (st.italic) body += "font-style: italic; ";
    if (st.color) body += "color: " + CssColor(*st.color) + "; ";
    if (st.background) body += "background-color: " + CssColor(*st.background) + "; ";
    // The full border comes before the single sides: the "border" shorthand resets all four, so
    // written later it would wipe out a top or left border of the same style.
    if (st.borderAll) body += "border: " + Px(st.borderAll->width) + " solid " + CssColor(st.borderAll->color) + "; ";
    if (st.borderTop)
      body += "border-top: " + Px(st.borderTop->width) + " solid " + CssColor(st.borderTop->color) + "; ";
    if (st.borderLeft)
      body += "border-left: " + Px(st.borderLeft->width) + " solid " + CssColor(st.borderLeft->color) + "; ";
    // Tests whether a value is present, not whether it is true: unset writes nothing, false writes
    // "none".
    if (st.underline) body += std::string("text-decoration: ") + (*st.underline ? "underline" : "none") + "; ";
    // A style that sets only a margin, such as "ul" or "img", has an empty body here and gets no
    // rule.
    if (!body.empty()) css += target + " { " + body + "}\n";
  }
  return css;
}

}  // namespace zelk::app::widgets
