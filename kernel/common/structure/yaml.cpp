// YAML documents to value trees: scalar resolution, merge keys, anchors and aliases, read from
// libfyaml's event stream; and the conversion of node trees that yaml-cpp built.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <libfyaml.h>
#include <yaml-cpp/node/impl.h>
#include <yaml-cpp/node/iterator.h>
#include <yaml-cpp/node/node.h>

#include "kernel/common/structure/scalar.h"
#include "kernel/common/structure/value.h"

namespace zelk::structure {

namespace {

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

bool IsYamlFloat(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  auto digits = [&] {
    std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  } else {
    if (!digits()) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

std::optional<double> YamlSpecialFloat(std::string_view s) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF") {
    return kInf;
  }
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return -kInf;
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  return std::nullopt;
}

std::optional<Value> YamlNumber(std::string_view s) {
  if (auto i = ParseIntText(s, 64, true)) return Value(static_cast<std::int64_t>(*i));
  if (auto u = ParseIntText(s, 64, false)) return Value(*u);
  if (auto f = YamlSpecialFloat(s)) return Value(*f);
  if (IsYamlFloat(s)) {
    if (auto f = ParseRealText(s, 64)) return Value(*f);
    // Beyond the range of a real: kept as text, like any other scalar that is not a number.
  }
  return std::nullopt;
}

// Where an event starts in the document, zero-based; no line when the parser gave none.
struct Mark {
  int line = -1;
  int column = 0;
};

// An empty scalar has no place of its own: it is where its tag or anchor is.
Mark MarkOf(fy_event* event, std::initializer_list<fy_token*> fallbacks = {}) {
  const fy_mark* m = fy_event_start_mark(event);
  for (fy_token* t : fallbacks) {
    if (m != nullptr) break;
    if (t != nullptr) m = fy_token_start_mark(t);
  }
  if (m == nullptr) return {};
  return {m->line, m->column};
}

// The length of the UTF-8 sequence at text[i], or 0 when the byte there does not start one.
std::size_t Utf8Length(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) return 1;
  std::size_t n = 0;
  std::uint32_t min = 0;
  if ((c & 0xE0) == 0xC0) {
    n = 1;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 2;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 3;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + n >= text.size()) return 0;
  std::uint32_t rune = c & (0x3F >> n);
  for (std::size_t k = 1; k <= n; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    rune = rune << 6 | (b & 0x3F);
  }
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return n + 1;
}

// The parser refuses bytes that are not UTF-8 in a quoted scalar and reads a plain scalar made
// of them as empty; each such byte becomes U+FFFD instead, as a JSON writer would show it. No
// copy is made of a valid document.
std::optional<std::string> WithInvalidUtf8Replaced(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t n = Utf8Length(text, i);
    if (n == 0) break;
    i += n;
  }
  if (i == text.size()) return std::nullopt;
  std::string out(text.substr(0, i));
  while (i < text.size()) {
    const std::size_t n = Utf8Length(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string_view TextOf(fy_token* token) {
  std::size_t len = 0;
  const char* text = token == nullptr ? nullptr : fy_token_get_text(token, &len);
  return text == nullptr ? std::string_view() : std::string_view(text, len);
}

Error YamlError(const Mark& mark, std::string_view what) {
  if (mark.line < 0) return Errorf("yaml: {}", what);
  return Errorf("yaml: line {}: {}", mark.line + 1, what);
}

// Errors of the document's syntax name the column too.
Error SyntaxError(const Mark& mark, std::string_view what) {
  if (mark.line < 0) return Errorf("yaml: {}", what);
  return Errorf("yaml: line {}, column {}: {}", mark.line + 1, mark.column + 1, what);
}

// A scalar's tag as a resolved text: "?" for an untagged plain scalar, "!" for an untagged
// quoted or block one (non-specific), else the tag with its handle expanded.
Result<Value> ResolveTagged(std::string_view tag, std::string_view text, const Mark& mark) {
  if (tag == "?" || tag.empty()) return ResolveYamlScalar(text);
  if (tag == "!") return Value(text);
  if (tag.starts_with(kTagPrefix)) {
    std::string_view t = tag.substr(kTagPrefix.size());
    auto bad = [&] { return Fail(YamlError(mark, fmt::format("cannot decode !!{} `{}`", t, text))); };
    if (t == "str") return Value(text);
    if (t == "null") return Value();
    if (t == "bool") {
      Value v = ResolveYamlScalar(text);
      if (!v.IsBool()) return bad();
      return v;
    }
    if (t == "int") {
      auto v = YamlNumber(text);
      if (!v || !(v->IsInt() || v->IsUint())) return bad();
      return *v;
    }
    if (t == "float") {
      auto v = YamlNumber(text);
      if (!v) return bad();
      if (v->IsInt()) return Value(static_cast<double>(v->AsInt()));
      if (v->IsUint()) return Value(static_cast<double>(v->AsUint()));
      return *v;
    }
    if (t == "binary") {
      std::string compact;
      for (char c : text) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') compact.push_back(c);
      }
      auto bytes = DecodeBase64(compact);
      if (!bytes) return bad();
      return Value(std::move(*bytes));
    }
  }
  // Other tags carry no meaning for configuration documents: read the scalar as if plain.
  return ResolveYamlScalar(text);
}

std::string KeyForMessage(const Value& key) {
  switch (key.Kind()) {
    case ValueKind::kString:
      return key.AsString();
    case ValueKind::kInt:
      return std::to_string(key.AsInt());
    case ValueKind::kUint:
      return std::to_string(key.AsUint());
    case ValueKind::kBool:
      return key.AsBool() ? "true" : "false";
    case ValueKind::kNull:
      return "null";
    default:
      return FormatReal(key.AsFloat(), 64);
  }
}

// Builds one mapping: rejects duplicate keys and applies merge keys, whose entries never replace
// keys given in the mapping itself nor those of an earlier merged mapping.
class MapBuilder {
 public:
  Result<void> Add(Value key, Value value, bool merge_key, const Mark& mark) {
    if (key.IsList() || key.IsMap()) return Fail(YamlError(mark, "invalid map key"));
    // A NaN key never equals itself, so it could never be found again: refuse it.
    if (key.IsFloat() && std::isnan(key.AsFloat())) return Fail(YamlError(mark, "invalid map key"));
    if (merge_key) return Merge(value, mark);
    if (auto i = map_.IndexOfKey(key); i && *i < explicit_.size() && explicit_[*i]) {
      return Fail(YamlError(
          mark, fmt::format("mapping key \"{}\" already defined at line {}", KeyForMessage(key), lines_[*i] + 1)));
    }
    map_.Set(key, std::move(value));
    std::size_t i = *map_.IndexOfKey(key);
    if (i >= explicit_.size()) {
      explicit_.resize(i + 1, false);
      lines_.resize(i + 1, 0);
    }
    explicit_[i] = true;
    lines_[i] = mark.line;
    return {};
  }

  Value Finish() { return Value(std::move(map_)); }

 private:
  Result<void> Merge(const Value& source, const Mark& mark) {
    auto merge_one = [&](const Value& m) {
      for (const auto& [k, v] : m.AsMap()) {
        if (!map_.IndexOfKey(k)) map_.Set(k, v);
      }
    };
    if (source.IsMap()) {
      merge_one(source);
      return {};
    }
    if (source.IsList()) {
      for (const Value& m : source.AsList()) {
        if (!m.IsMap()) {
          return Fail(YamlError(mark, "map merge requires map or sequence of maps as the value"));
        }
      }
      for (const Value& m : source.AsList()) merge_one(m);
      return {};
    }
    return Fail(YamlError(mark, "map merge requires map or sequence of maps as the value"));
  }

  Map map_;
  std::vector<bool> explicit_;
  std::vector<int> lines_;
};

Error TooDeep(const Mark& mark) {
  return YamlError(mark, fmt::format("document nests too deeply (nesting deeper than {} levels)", kMaxDepth));
}

// Turns parser events into a tree. Aliases share the anchored value; the count of nodes as if
// every alias were expanded is bounded, and so is the nesting depth counted through aliases (an
// alias of a deep collection placed deep down makes the tree deeper than the text looks).
class EventBuilder {
 public:
  explicit EventBuilder(std::string_view input) : input_(input) {}

  std::optional<Value> root;

  // Takes one event of the first document; false once that document has ended.
  Result<bool> Take(fy_event* event) {
    switch (event->type) {
      case FYET_DOCUMENT_END:
        return false;
      case FYET_SCALAR: {
        const fy_event_scalar_data& s = event->scalar;
        const Mark mark = MarkOf(event, {s.tag, s.anchor});
        const fy_scalar_style style = fy_token_scalar_style(s.value);
        const bool plain = style == FYSS_PLAIN;
        std::string_view text;
        if (style == FYSS_SINGLE_QUOTED) {
          text = SingleQuotedText(s.value);
        } else if (style == FYSS_LITERAL || style == FYSS_FOLDED) {
          text = BlockText(s.value, style == FYSS_FOLDED);
        } else {
          const std::optional<std::string_view> own = OneLineText(s.value, style);
          text = own ? *own : TextOf(s.value);
        }
        std::string_view tag = s.tag != nullptr ? TextOf(s.tag) : plain ? "?" : "!";
        auto v = ResolveTagged(tag, text, mark);
        if (!v) return Fail(v.error());
        if (auto r = Emit(std::move(*v), {1, 0}, s.tag == nullptr && plain && text == "<<", TextOf(s.anchor), mark);
            !r) {
          return Fail(r.error());
        }
        return true;
      }
      case FYET_ALIAS: {
        // The alias's place is that of its name; the '*' before it is where it starts.
        Mark mark = MarkOf(event);
        if (mark.column > 0) --mark.column;
        std::string_view name = TextOf(event->alias.anchor);
        auto it = anchors_.find(std::string(name));
        if (it == anchors_.end()) {
          if (Encloses(name)) return Fail(YamlError(mark, "anchor refers to a node that contains it"));
          return Fail(SyntaxError(mark, "the referenced anchor is not defined"));
        }
        if (auto r = Emit(it->second.first, it->second.second, false, {}, mark); !r) {
          return Fail(r.error());
        }
        return true;
      }
      case FYET_SEQUENCE_START:
        if (auto r = Open(false, TextOf(event->sequence_start.anchor), MarkOf(event)); !r) {
          return Fail(r.error());
        }
        return true;
      case FYET_MAPPING_START:
        if (auto r = Open(true, TextOf(event->mapping_start.anchor), MarkOf(event)); !r) {
          return Fail(r.error());
        }
        return true;
      case FYET_SEQUENCE_END:
      case FYET_MAPPING_END:
        if (auto r = Close(); !r) return Fail(r.error());
        return true;
      default:
        return true;
    }
  }

 private:
  // What a value weighs: its node count as if every alias were expanded, and how many levels
  // of lists and maps it holds (0 for a scalar).
  struct Weight {
    std::size_t size = 1;
    std::size_t levels = 0;
  };

  struct Frame {
    bool is_map = false;
    std::string anchor;
    Mark mark;
    Weight weight{1, 1};
    List list;
    MapBuilder map;
    std::optional<Value> key;
    bool key_is_merge = false;
    Mark key_mark;
  };

  // The input's bytes between the token's marks when the marks lie in order within it; with a
  // quote, only when that quote stands right outside both marks.
  std::optional<std::string_view> RawBetweenMarks(fy_token* token, char quote) const {
    const fy_mark* start = fy_token_start_mark(token);
    const fy_mark* end = fy_token_end_mark(token);
    if (start == nullptr || end == nullptr || end->input_pos < start->input_pos || end->input_pos > input_.size()) {
      return std::nullopt;
    }
    if (quote != '\0' && (start->input_pos == 0 || end->input_pos >= input_.size() ||
                          input_[start->input_pos - 1] != quote || input_[end->input_pos] != quote)) {
      return std::nullopt;
    }
    return input_.substr(start->input_pos, end->input_pos - start->input_pos);
  }

  // A plain scalar on one line, or a double-quoted one without escapes, is the input's own
  // bytes between its marks; the parser would format a copy of each such scalar, and a
  // configuration is made mostly of them. Anything else is left to the parser.
  std::optional<std::string_view> OneLineText(fy_token* token, fy_scalar_style style) const {
    const bool quoted = style == FYSS_DOUBLE_QUOTED;
    if (style != FYSS_PLAIN && !quoted) return std::nullopt;
    const std::optional<std::string_view> between = RawBetweenMarks(token, quoted ? '"' : '\0');
    if (!between) return std::nullopt;
    const std::string_view raw = *between;
    for (const char c : raw) {
      if (c == '\n' || c == '\r' || (quoted && c == '\\')) return std::nullopt;
    }
    // The marks of a plain scalar hold no blanks at either end; a pair that does is not trusted.
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    if (!quoted && (raw.empty() || blank(raw.front()) || blank(raw.back()))) return std::nullopt;
    return raw;
  }

  // libfyaml 0.7 loses a buffer when it unescapes a run of quotes ('') in a single-quoted
  // scalar, so such scalars are unescaped and folded here from the input: '' is one quote, and
  // white space around line breaks folds to a space, or to n-1 line feeds for n breaks.
  std::string_view SingleQuotedText(fy_token* token) {
    // The marks enclose the text between the quotes.
    const std::optional<std::string_view> between = RawBetweenMarks(token, '\'');
    if (!between) return TextOf(token);
    const std::string_view raw = *between;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    unquoted_.clear();
    for (std::size_t i = 0; i < raw.size();) {
      if (raw[i] == '\'') {
        unquoted_.push_back('\'');
        i += 2;
      } else if (blank(raw[i])) {
        std::size_t j = i;
        std::size_t breaks = 0;
        for (; j < raw.size() && blank(raw[j]); ++j) {
          const bool lone_cr = raw[j] == '\r' && (j + 1 == raw.size() || raw[j + 1] != '\n');
          if (raw[j] == '\n' || lone_cr) ++breaks;
        }
        if (breaks == 0) {
          unquoted_.append(raw.substr(i, j - i));
        } else if (breaks == 1) {
          unquoted_.push_back(' ');
        } else {
          unquoted_.append(breaks - 1, '\n');
        }
        i = j;
      } else {
        unquoted_.push_back(raw[i++]);
      }
    }
    return unquoted_;
  }

  // libfyaml 0.7 misfolds empty lines in folded scalars, ends an empty block scalar with a NUL
  // and adds a line break that the input does not end with, so literal (|) and folded (>)
  // scalars are read here from the input: the header's indentation and chomping indicators,
  // the content's indentation (given, or that of its first non-empty line), and folding.
  std::string_view BlockText(fy_token* token, bool folded) {
    const fy_mark* start = fy_token_start_mark(token);
    if (start == nullptr || start->input_pos > input_.size()) return TextOf(token);
    // The content starts on the line after the header, or at the end right after it.
    std::size_t header_end = start->input_pos;
    if (header_end > 0 && input_[header_end - 1] == '\n') --header_end;
    if (header_end > 0 && input_[header_end - 1] == '\r') --header_end;
    std::size_t line = header_end == 0 ? std::string_view::npos : input_.find_last_of("\r\n", header_end - 1);
    line = line == std::string_view::npos ? 0 : line + 1;
    const std::optional<BlockHeader> header = FindBlockHeader(input_.substr(line, header_end - line));
    if (!header) return TextOf(token);
    int indent = 0;
    if (header->indent > 0) indent = std::max(ParentIndent(), 0) + header->indent;

    const std::string_view in = input_;
    std::size_t i = start->input_pos;
    auto at_break = [&](std::size_t k) { return k < in.size() && (in[k] == '\n' || in[k] == '\r'); };
    auto skip_break = [&] {
      if (i < in.size() && in[i] == '\r') ++i;
      if (i < in.size() && in[i] == '\n') ++i;
    };
    // Eats the indentation and the empty lines before a content line, counting their breaks;
    // fixes the content's indentation on the first call when the header gave none.
    auto breaks = [&](std::size_t& count) {
      int widest = 0;
      for (;;) {
        int column = 0;
        while (i < in.size() && in[i] == ' ' && (indent == 0 || column < indent)) {
          ++i;
          ++column;
        }
        widest = std::max(widest, column);
        if (!at_break(i)) {
          if (indent == 0) indent = std::max({widest, ParentIndent() + 1, 1});
          return column;
        }
        skip_break();
        ++count;
      }
    };
    block_.clear();
    std::size_t trailing = 0;
    int column = breaks(trailing);
    bool leading_break = false;  // a break ends the last content line
    bool leading_blank = false;  // the last content line is more indented
    while (column == indent && i < in.size()) {
      const bool trailing_blank = in[i] == ' ' || in[i] == '\t';
      if (folded && leading_break && !leading_blank && !trailing_blank) {
        if (trailing == 0) block_.push_back(' ');
      } else if (leading_break) {
        block_.push_back('\n');
      }
      block_.append(trailing, '\n');
      trailing = 0;
      leading_blank = trailing_blank;
      const std::size_t from = i;
      while (i < in.size() && !at_break(i)) ++i;
      block_.append(in.substr(from, i - from));
      leading_break = at_break(i);
      skip_break();
      column = breaks(trailing);
    }
    if (header->chomping != '-' && leading_break) block_.push_back('\n');
    if (header->chomping == '+') block_.append(trailing, '\n');
    return block_;
  }

  // A block scalar's header: its indicator, then an indentation digit and a chomping sign in
  // either order, then blanks and an optional comment. The header line also holds what comes
  // before it (key, tag, anchor), so the first indicator followed by such a tail is the one.
  struct BlockHeader {
    int indent = 0;
    char chomping = 0;
  };
  static std::optional<BlockHeader> FindBlockHeader(std::string_view line) {
    for (std::size_t p = 0; p < line.size(); ++p) {
      if (line[p] != '|' && line[p] != '>') continue;
      if (p > 0 && line[p - 1] != ' ' && line[p - 1] != '\t') continue;
      BlockHeader h;
      std::size_t q = p + 1;
      for (int n = 0; n < 2 && q < line.size(); ++n, ++q) {
        const char c = line[q];
        if (c >= '1' && c <= '9' && h.indent == 0) {
          h.indent = c - '0';
        } else if ((c == '+' || c == '-') && h.chomping == 0) {
          h.chomping = c;
        } else {
          break;
        }
      }
      const std::size_t tail = q;
      while (q < line.size() && (line[q] == ' ' || line[q] == '\t')) ++q;
      if (q == line.size() || (q > tail && line[q] == '#')) return h;
    }
    return std::nullopt;
  }

  // The indentation of the block collection that holds the next node (where its first key or
  // entry starts); -1 at the top.
  int ParentIndent() const {
    if (stack_.empty()) return -1;
    return stack_.back().mark.column;
  }

  // Whether an open collection carries the anchor: an alias of it would be a cycle.
  bool Encloses(std::string_view anchor) const {
    return std::any_of(stack_.begin(), stack_.end(),
                       [&](const Frame& f) { return !f.anchor.empty() && f.anchor == anchor; });
  }

  Result<void> Open(bool is_map, std::string_view anchor, const Mark& mark) {
    if (stack_.size() >= static_cast<std::size_t>(kMaxDepth)) return Fail(TooDeep(mark));
    if (auto r = Count(1, mark); !r) return r;
    // A redefined anchor names the new node from here on, even before it is complete.
    if (!anchor.empty()) anchors_.erase(std::string(anchor));
    Frame& f = stack_.emplace_back();
    f.is_map = is_map;
    f.anchor = anchor;
    f.mark = mark;
    return {};
  }

  Result<void> Close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    Value v = f.is_map ? f.map.Finish() : Value(std::move(f.list));
    return Place(std::move(v), f.weight, false, f.anchor, f.mark);
  }

  Result<void> Count(std::size_t n, const Mark& mark) {
    total_ += n;
    if (total_ > kMaxYamlNodes) {
      return Fail(YamlError(mark, "document expands to too many nodes (excessive aliasing)"));
    }
    return {};
  }

  Result<void> Emit(Value v, Weight w, bool merge_key, std::string_view anchor, const Mark& mark) {
    if (auto r = Count(w.size, mark); !r) return r;
    // The open collections plus the levels that the value brings; only an alias can bring
    // more than Open allows.
    if (stack_.size() + w.levels > static_cast<std::size_t>(kMaxDepth)) return Fail(TooDeep(mark));
    return Place(std::move(v), w, merge_key, anchor, mark);
  }

  Result<void> Place(Value v, Weight w, bool merge_key, std::string_view anchor, const Mark& mark) {
    if (!anchor.empty()) anchors_.insert_or_assign(std::string(anchor), std::pair{v, w});
    if (stack_.empty()) {
      if (!root) root = std::move(v);
      return {};
    }
    Frame& f = stack_.back();
    f.weight.size += w.size;
    f.weight.levels = std::max(f.weight.levels, w.levels + 1);
    if (!f.is_map) {
      f.list.push_back(std::move(v));
      return {};
    }
    if (!f.key) {
      f.key = std::move(v);
      f.key_is_merge = merge_key;
      f.key_mark = mark;
      return {};
    }
    Value key = std::move(*f.key);
    f.key.reset();
    return f.map.Add(std::move(key), std::move(v), f.key_is_merge, f.key_mark);
  }

  std::string_view input_;
  std::string unquoted_;
  std::string block_;
  std::vector<Frame> stack_;
  std::unordered_map<std::string, std::pair<Value, Weight>> anchors_;
  std::size_t total_ = 0;
};

// The line and column of a byte of the document, counting characters as the parser does.
Mark PlaceOf(std::string_view text, std::size_t pos) {
  Mark m{0, 0};
  for (std::size_t i = 0; i < pos; ++i) {
    const char c = text[i];
    if (c == '\n' || (c == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) {
      ++m.line;
      m.column = 0;
    } else if (c != '\r' && (static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      ++m.column;
    }
  }
  return m;
}

struct ParserDeleter {
  void operator()(fy_parser* p) const { fy_parser_destroy(p); }
};
struct DiagDeleter {
  void operator()(fy_diag* d) const { fy_diag_destroy(d); }
};

// The first error the parser collected, with its place (the parser's are one-based).
Error ParserError(fy_diag* diag) {
  void* it = nullptr;
  while (const fy_diag_error* e = fy_diag_errors_iterate(diag, &it)) {
    if (e->type != FYET_ERROR || e->msg == nullptr) continue;
    return SyntaxError({e->line - 1, e->column - 1}, e->msg);
  }
  return Error("yaml: invalid document");
}

// Node trees from yaml-cpp may contain an alias to an enclosing node (a cycle) and share aliased
// nodes; depth and expanded size are bounded instead.
Mark MarkOf(const YAML::Node& node) {
  const YAML::Mark m = node.Mark();
  if (m.is_null()) return {};
  return {m.line, m.column};
}

class NodeConverter {
 public:
  explicit NodeConverter(std::size_t max_nodes) : max_nodes_(max_nodes) {}

  Result<Value> Convert(const YAML::Node& node, int depth) {
    if (depth >= kMaxDepth && (node.IsSequence() || node.IsMap())) return Fail(TooDeep(MarkOf(node)));
    if (++total_ > max_nodes_) {
      return Fail(YamlError(MarkOf(node), "document expands to too many nodes (excessive aliasing)"));
    }
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return Value();
      case YAML::NodeType::Scalar:
        return ResolveTagged(node.Tag(), node.Scalar(), MarkOf(node));
      case YAML::NodeType::Sequence: {
        List list;
        list.reserve(node.size());
        for (const YAML::Node& e : node) {
          auto v = Convert(e, depth + 1);
          if (!v) return v;
          list.push_back(std::move(*v));
        }
        return Value(std::move(list));
      }
      case YAML::NodeType::Map: {
        MapBuilder map;
        for (const auto& kv : node) {
          auto k = Convert(kv.first, depth + 1);
          if (!k) return k;
          auto v = Convert(kv.second, depth + 1);
          if (!v) return v;
          bool merge = kv.first.IsScalar() && kv.first.Tag() == "?" && kv.first.Scalar() == "<<";
          if (auto r = map.Add(std::move(*k), std::move(*v), merge, MarkOf(kv.first)); !r) {
            return Fail(r.error());
          }
        }
        return map.Finish();
      }
    }
    return Value();
  }

 private:
  std::size_t max_nodes_;
  std::size_t total_ = 0;
};

}  // namespace

Value ResolveYamlScalar(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Value();
  if (s == "true" || s == "True" || s == "TRUE") return Value(true);
  if (s == "false" || s == "False" || s == "FALSE") return Value(false);
  char c = s[0];
  if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
    if (auto v = YamlNumber(s)) return *v;
  }
  return Value(s);
}

Result<Value> ParseYaml(std::string_view text) {
  // An empty document is null. The parser refuses an empty buffer that has no storage behind it,
  // which is what an empty text given over IPC arrives as.
  if (text.empty()) return Value();
  // The parser takes a NUL for the end of the input and would read only what comes before it.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return Fail(SyntaxError(PlaceOf(text, nul), "NUL character is not allowed"));
  }
  const std::optional<std::string> replaced = WithInvalidUtf8Replaced(text);
  if (replaced) text = *replaced;
  fy_diag_cfg diag_cfg;
  fy_diag_cfg_default(&diag_cfg);
  diag_cfg.fp = nullptr;  // errors are collected, never printed
  std::unique_ptr<fy_diag, DiagDeleter> diag(fy_diag_create(&diag_cfg));
  if (!diag) return Failf("yaml: out of memory");
  fy_diag_set_collect_errors(diag.get(), true);
  fy_parse_cfg cfg{};
  // The depth is bounded by the builder, through aliases too, with its own error.
  cfg.flags =
      static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_COLLECT_DIAG | FYPCF_DISABLE_DEPTH_LIMIT | FYPCF_JSON_NONE);
  cfg.diag = diag.get();
  std::unique_ptr<fy_parser, ParserDeleter> parser(fy_parser_create(&cfg));
  if (!parser || fy_parser_set_string(parser.get(), text.data(), text.size()) != 0) {
    return Failf("yaml: out of memory");
  }
  EventBuilder builder(text);
  while (fy_event* event = fy_parser_parse(parser.get())) {
    auto more = builder.Take(event);
    fy_parser_event_free(parser.get(), event);
    if (!more) return Fail(more.error());
    if (!*more) return builder.root.value_or(Value());
  }
  if (fy_parser_get_stream_error(parser.get())) return Fail(ParserError(diag.get()));
  return builder.root.value_or(Value());
}

Result<Value> FromYaml(const YAML::Node& node, std::size_t max_nodes) {
  try {
    return NodeConverter(max_nodes).Convert(node, 0);
  } catch (const std::exception& e) {
    return Failf("yaml: {}", e.what());
  }
}

}  // namespace zelk::structure
