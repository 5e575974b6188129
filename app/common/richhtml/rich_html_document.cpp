/*
 * Turns HTML into a tree of styled blocks by walking Gumbo's parse tree depth first. Inline
 * content gathers in one current run of Pango markup, shared by the whole walk; a block element,
 * image, rule or table first flushes that run into the enclosing element's list, so blocks keep
 * the order of the source. The stack of open formatting closes each flushed run and reopens in the
 * next, which keeps every text block balanced on its own. Byte and block counters are checked
 * along the way and, once passed, stop the walk for good.
 */
#include "app/common/richhtml/rich_html_document.h"

#include <gumbo.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace zelk::app::richhtml {
namespace {

bool IsOneOf(std::string_view tag, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), tag) != names.end();
}

// Elements whose content is never shown or run.
bool Dropped(std::string_view tag) {
  // A button counts too: its label survives only if prepareHtmlForRenderer has turned it into a
  // span beforehand.
  return IsOneOf(tag, {"script", "style",    "head",   "title",  "meta",   "link",     "noscript", "iframe",
                       "frame",  "frameset", "object", "embed",  "applet", "template", "svg",      "math",
                       "canvas", "video",    "audio",  "source", "track",  "input",    "select",   "textarea",
                       "option", "button",   "form",   "base",   "param",  "dialog",   "portal"});
}

bool BlockTag(std::string_view tag) {
  return IsOneOf(
      tag, {"p",      "div",        "section", "article", "header",   "footer", "main",    "nav",        "aside",
            "h1",     "h2",         "h3",      "h4",      "h5",       "h6",     "li",      "blockquote", "pre",
            "figure", "figcaption", "center",  "dl",      "dt",       "dd",     "address", "details",    "summary",
            "body",   "html",       "ul",      "ol",      "fieldset", "legend", "caption"});
}

std::string TagName(const GumboElement& e) {
  if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
  // Gumbo has no enum value for custom elements, so the name is cut from the source text: My-Tag
  // with attributes gives my-tag. The cut changes the piece in place, hence the copy.
  GumboStringPiece original = e.original_tag;
  gumbo_tag_from_original_text(&original);
  std::string name(original.data ? original.data : "", original.data ? original.length : 0);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

std::string Attr(const GumboElement& e, const char* name) {
  // A missing attribute and an empty one read alike.
  const GumboAttribute* a = gumbo_get_attribute(&e.attributes, name);
  return a && a->value ? a->value : "";
}

// At most 16 names, each cut to 64 bytes, which bounds the list that text blocks copy from their
// element.
std::vector<std::string> ClassesOf(const GumboElement& e) {
  std::vector<std::string> out;
  const std::string all = Attr(e, "class");
  size_t i = 0;
  while (i < all.size() && out.size() < 16) {
    while (i < all.size() && std::isspace(static_cast<unsigned char>(all[i]))) ++i;
    size_t j = i;
    while (j < all.size() && !std::isspace(static_cast<unsigned char>(all[j]))) ++j;
    if (j > i) out.push_back(all.substr(i, std::min<size_t>(j - i, 64)));
    i = j;
  }
  return out;
}

bool HasClass(const std::vector<std::string>& classes, std::string_view name) {
  return std::ranges::find(classes, name) != classes.end();
}

// Text for markup: escaped, the control characters markup refuses left out.
void AppendEscaped(std::string& out, std::string_view text) {
  // Unsigned, so the bytes of UTF-8 letters, 0x80 and up, are not taken for control characters
  // below 0x20.
  for (unsigned char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        if (c < 0x20 && c != '\n' && c != '\t') break;
        if (c == 0x7F) break;
        out += static_cast<char>(c);
    }
  }
}

class Reader {
 public:
  // Keeps a reference to the colours, so they must outlive the reader; the limits are copied.
  Reader(const RichMarkupColors& colors, RichLimits limits) : colors_(colors), limits_(limits) {}

  // Loose text at the top level is tagged as a div without classes. The last Flush is needed for
  // text after the final block, which nothing else would emit.
  RichDocument Read(const GumboNode* root) {
    RichDocument doc;
    Walk(root, doc.blocks, "div", {}, 0);
    Flush(doc.blocks, "div", {});
    doc.truncated = truncated_;
    return doc;
  }

 private:
  struct Open {
    std::string open, close;
    bool link = false;
  };

  // Sticky: once a limit is passed the answer stays true. Reaching a limit exactly is still
  // allowed, so with the default a block count of 3000 goes on and 3001 stops the walk.
  bool Full() {
    if (text_bytes_ > limits_.maxTextBytes || blocks_ > limits_.maxBlocks) truncated_ = true;
    return truncated_;
  }

  // Outside pre, a blank is only noted and is written when something follows, even from a later
  // text node: "a " and then "b" give "a b", while a blank left at the end of a run is dropped by
  // Flush.
  void Text(std::string_view text, bool pre) {
    if (Full()) return;
    std::string piece;
    if (pre) {
      AppendEscaped(piece, text);
      if (!text.empty()) visible_ = true;
    } else {
      // White space collapses to one blank, none at the start of a run.
      std::string collapsed;
      for (char c : text) {
        const bool space = c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f';
        if (space) {
          if (visible_ && !space_pending_) space_pending_ = true;
          continue;
        }
        if (space_pending_) collapsed += ' ';
        space_pending_ = false;
        collapsed += c;
        visible_ = true;
      }
      AppendEscaped(piece, collapsed);
    }
    // The list mark waits for visible text, so the white space between an li and its paragraph
    // does not use it up.
    if (!prefix_.empty() && visible_) run_ += std::exchange(prefix_, "");
    text_bytes_ += piece.size();
    run_ += piece;
  }

  void Push(Open o) {
    // A blank before the element belongs outside it.
    if (std::exchange(space_pending_, false)) run_ += ' ';
    run_ += o.open;
    open_.push_back(std::move(o));
  }
  // Must match the latest Push, or closing tags would cross. A pending blank is left alone and so
  // lands after the closing tag.
  void Pop() {
    run_ += open_.back().close;
    open_.pop_back();
  }
  bool InLink() const { return std::ranges::any_of(open_, &Open::link); }

  // The run so far becomes a text block of the enclosing element; the formatting still open
  // goes on in the next run.
  void Flush(std::vector<RichBlock>& out, const std::string& tag, const std::vector<std::string>& classes) {
    if (visible_ && !Full()) {
      std::string markup = run_;
      // Innermost first. For a b element holding x and then a paragraph y, the first block is a
      // bold x, and the next run starts with the b tag open again.
      for (auto it = open_.rbegin(); it != open_.rend(); ++it) markup += it->close;
      out.push_back({.kind = RichBlockKind::text, .tag = tag, .classes = classes, .markup = std::move(markup)});
      ++blocks_;
    }
    // Done even when nothing was visible: a new run must hold exactly the opening tags still on
    // the stack, or their later closing tags would have no partner.
    run_.clear();
    for (const Open& o : open_) run_ += o.open;
    visible_ = false;
    space_pending_ = false;
  }

  // Beyond the nesting limit: the text of the subtree, without recursion.
  void FlatText(const GumboNode* node) {
    std::vector<const GumboNode*> stack{node};
    while (!stack.empty() && !Full()) {
      const GumboNode* n = stack.back();
      stack.pop_back();
      if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA) {
        Text(n->v.text.text, false);
      } else if (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE) {
        if (Dropped(TagName(n->v.element))) continue;
        const GumboVector& kids = n->v.element.children;
        // Pushed last to first, so that the first child is popped first and the text keeps its
        // order.
        for (unsigned i = kids.length; i > 0; --i) stack.push_back(static_cast<const GumboNode*>(kids.data[i - 1]));
      }
    }
  }

  void Children(const GumboNode* node, std::vector<RichBlock>& out, const std::string& tag,
                const std::vector<std::string>& classes, size_t depth, bool pre) {
    const GumboVector& kids = node->v.element.children;
    for (unsigned i = 0; i < kids.length && !Full(); ++i) {
      Walk(static_cast<const GumboNode*>(kids.data[i]), out, tag, classes, depth + 1, pre);
    }
  }

  // The list, tag and classes passed in belong to the nearest enclosing block and change only when
  // a box or cell opens. Each branch that pushes formatting pops it before returning, so the stack
  // is the same after a subtree as before it.
  void Walk(const GumboNode* node, std::vector<RichBlock>& out, const std::string& tag,
            const std::vector<std::string>& classes, size_t depth, bool pre = false) {
    if (Full()) return;
    if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE || node->type == GUMBO_NODE_CDATA) {
      Text(node->v.text.text, pre);
      return;
    }
    if (node->type == GUMBO_NODE_DOCUMENT) {
      const GumboVector& kids = node->v.document.children;
      for (unsigned i = 0; i < kids.length && !Full(); ++i)
        Walk(static_cast<const GumboNode*>(kids.data[i]), out, tag, classes, depth + 1);
      return;
    }
    if (node->type != GUMBO_NODE_ELEMENT) return;  // comments, templates
    const GumboElement& e = node->v.element;
    const std::string name = TagName(e);
    if (Dropped(name)) return;
    if (depth > limits_.maxDepth) {
      FlatText(node);
      return;
    }
    const std::vector<std::string> own = ClassesOf(e);
    // The parser adds both around a bare fragment, so they make no box; they still count as levels
    // for the depth limit.
    if (name == "html" || name == "body") {
      Children(node, out, tag, classes, depth, pre);
      return;
    }
    // A break counts as visible, so one standing alone between two blocks becomes a text block; a
    // blank noted before it is dropped.
    if (name == "br") {
      run_ += "\n";
      visible_ = true;
      space_pending_ = false;
      return;
    }
    // Flushing first keeps earlier text ahead of the image; text after it starts a new block with
    // the same formatting.
    if (name == "img") {
      Flush(out, tag, classes);
      out.push_back(
          {.kind = RichBlockKind::image, .tag = "img", .classes = own, .src = Attr(e, "src"), .alt = Attr(e, "alt")});
      ++blocks_;
      return;
    }
    if (name == "hr") {
      Flush(out, tag, classes);
      out.push_back({.kind = RichBlockKind::rule, .tag = "hr", .classes = own});
      ++blocks_;
      return;
    }
    if (name == "table") {
      Flush(out, tag, classes);
      RichBlock table{.kind = RichBlockKind::table, .tag = "table", .classes = own};
      ReadTable(node, table, depth);
      if (!table.children.empty()) out.push_back(std::move(table));
      ++blocks_;
      return;
    }
    const bool button = HasClass(own, "html-btn") || HasClass(own, "html-import-btn");
    const bool link = name == "a" && !Attr(e, "href").empty() && !InLink();
    // Pushed before the box flushes below, so that a link around a box is reopened inside it and
    // its text carries the address.
    if (link) {
      std::string open = "<a href=\"";
      AppendEscaped(open, Attr(e, "href"));
      open += "\">";
      Push({open, "</a>", true});
    }
    if (BlockTag(name) || button) {
      Flush(out, tag, classes);
      RichBlock box{.kind = RichBlockKind::box, .tag = name, .classes = own};
      if (name == "li") {
        const bool ordered = list_kinds_.empty() ? false : list_kinds_.back().first;
        if (!list_kinds_.empty()) ++list_kinds_.back().second;
        // The counter was raised just above, so an ordered list starts at 1. Each list has its own
        // entry: a bulleted list nested in item 1 leaves the outer count alone, and the next outer
        // item is 2.
        prefix_ = ordered ? std::to_string(list_kinds_.back().second) + ". " : "• ";
      }
      const bool list = name == "ul" || name == "ol";
      if (list) list_kinds_.emplace_back(name == "ol", 0);
      Children(node, box.children, name, own, depth, pre || name == "pre");
      // Takes the text after the last nested block into this box; without it that text would run
      // on into the parent's next block.
      Flush(box.children, name, own);
      if (list) list_kinds_.pop_back();
      if (!box.children.empty() || button) {
        out.push_back(std::move(box));
        ++blocks_;
      }
      if (link) Pop();
      return;
    }
    // Inline formatting.
    std::optional<Open> format;
    if (name == "b") format = Open{"<b>", "</b>"};
    if (name == "strong") format = Open{"<span weight=\"bold\" foreground=\"" + colors_.accent + "\">", "</span>"};
    if (IsOneOf(name, {"i", "em", "cite", "var", "dfn"})) format = Open{"<i>", "</i>"};
    if (IsOneOf(name, {"u", "ins"})) format = Open{"<u>", "</u>"};
    if (IsOneOf(name, {"s", "strike", "del"})) format = Open{"<s>", "</s>"};
    if (IsOneOf(name, {"code", "kbd", "samp", "tt"})) {
      format = Open{"<span font_family=\"monospace\" size=\"92%\" background=\"" + colors_.codeBackground + "\">",
                    "</span>"};
    }
    if (name == "sub") format = Open{"<sub>", "</sub>"};
    if (name == "sup") format = Open{"<sup>", "</sup>"};
    if (name == "small") format = Open{"<small>", "</small>"};
    if (format) Push(std::move(*format));
    Children(node, out, tag, classes, depth, pre);
    // Moving the value out left the optional engaged, so this still pops. Formatting closes before
    // the link, which was pushed first.
    if (format) Pop();
    if (link) Pop();
  }

  // Rows stand directly in the table or one level down in a head, body or foot part, and both
  // places are searched. Rows of a nested table are not picked up here, but when the cell that
  // holds it is walked.
  void ReadTable(const GumboNode* table, RichBlock& out, size_t depth) {
    std::vector<const GumboNode*> rows;
    const GumboVector& kids = table->v.element.children;
    for (unsigned i = 0; i < kids.length; ++i) {
      const auto* k = static_cast<const GumboNode*>(kids.data[i]);
      if (k->type != GUMBO_NODE_ELEMENT) continue;
      if (k->v.element.tag == GUMBO_TAG_TR) rows.push_back(k);
      if (IsOneOf(TagName(k->v.element), {"thead", "tbody", "tfoot"})) {
        const GumboVector& inner = k->v.element.children;
        for (unsigned j = 0; j < inner.length; ++j) {
          const auto* r = static_cast<const GumboNode*>(inner.data[j]);
          if (r->type == GUMBO_NODE_ELEMENT && r->v.element.tag == GUMBO_TAG_TR) rows.push_back(r);
        }
      }
    }
    // The run is empty here: cells start their own.
    auto saved = std::exchange(open_, {});
    for (const GumboNode* r : rows) {
      if (Full()) break;
      RichBlock row{.kind = RichBlockKind::row, .tag = "tr"};
      const GumboVector& cells = r->v.element.children;
      for (unsigned j = 0; j < cells.length && !Full(); ++j) {
        const auto* c = static_cast<const GumboNode*>(cells.data[j]);
        if (c->type != GUMBO_NODE_ELEMENT || (c->v.element.tag != GUMBO_TAG_TD && c->v.element.tag != GUMBO_TAG_TH))
          continue;
        const std::string cellTag = c->v.element.tag == GUMBO_TAG_TH ? "th" : "td";
        RichBlock cell{.kind = RichBlockKind::box, .tag = cellTag, .classes = ClassesOf(c->v.element)};
        run_.clear();
        // The two extra levels stand for row and cell, so nested tables run into the depth limit
        // too.
        Children(c, cell.children, cellTag, cell.classes, depth + 2, false);
        Flush(cell.children, cellTag, cell.classes);
        // An empty cell is kept, so the cells after it stay in their columns.
        row.children.push_back(std::move(cell));
        ++blocks_;
      }
      if (!row.children.empty()) out.children.push_back(std::move(row));
    }
    open_ = std::move(saved);
    run_.clear();
    for (const Open& o : open_) run_ += o.open;
  }

  const RichMarkupColors& colors_;
  RichLimits limits_;
  std::string run_;
  std::vector<Open> open_;
  std::vector<std::pair<bool, int>> list_kinds_;  // ordered, items so far
  std::string prefix_;                            // a list item's mark, written before its first text
  bool visible_ = false, space_pending_ = false, truncated_ = false;
  size_t text_bytes_ = 0, blocks_ = 0;
};

}  // namespace

// Copies everything but the link tags, so a linked word stays as plain text in its place. A
// literal less-than sign in text was escaped by AppendEscaped, so in markup built by Walk these
// byte sequences can only be its own link tags.
std::string markupWithoutLinks(const std::string& markup) {
  std::string out;
  out.reserve(markup.size());
  for (size_t i = 0; i < markup.size();) {
    if (markup.compare(i, 9, "<a href=\"") == 0) {
      // The address is escaped: its end is the first quote.
      const size_t end = markup.find("\">", i + 9);
      if (end == std::string::npos) return markup;  // not ours: Pango judges it as it is
      i = end + 2;
    } else if (markup.compare(i, 4, "</a>") == 0) {
      i += 4;
    } else {
      out += markup[i++];
    }
  }
  return out;
}

RichDocument parseRichHtml(const std::string& html, const RichMarkupColors& colors, RichLimits limits) {
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;  // the errors are not looked at; none are kept
  // The deleter holds its own copy of the options, because Gumbo frees the tree with the
  // deallocator they name.
  std::unique_ptr<GumboOutput, std::function<void(GumboOutput*)>> output(
      gumbo_parse_with_options(&options, html.data(), html.size()),
      [options](GumboOutput* o) { gumbo_destroy_output(&options, o); });
  if (!output) return {};
  return Reader(colors, limits).Read(output->document);
}

}  // namespace zelk::app::richhtml
