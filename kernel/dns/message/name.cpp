/*
 * Turns wire names into escaped text and splits such text back into raw labels. Both directions
 * count wire octets, starting at 1 for the root label, and refuse more than 255. The escapes
 * written by the reader are those the splitter undoes, so the two must change together.
 */
#include "kernel/dns/message/name.h"

#include <fmt/format.h>

namespace zelk::dns::message::detail {
namespace {

void AppendLabelText(std::string& out, std::span<const std::byte> label) {
  for (std::byte b : label) {
    auto c = static_cast<unsigned char>(b);
    if (c == '.' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c > 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("\\{:03d}", c);
    }
  }
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<std::string> ReadName(std::span<const std::byte> msg, size_t& off) {
  std::string text;
  size_t pos = off;
  // A pointer must lead before the start of the labels being read, so every jump goes
  // strictly backwards and no chain of pointers can come round again.
  size_t segment_start = off;
  // Once a pointer has been followed, off already stands behind it and must not move again,
  // however many more jumps come.
  bool jumped = false;
  size_t wire_len = 1;  // the root label
  for (;;) {
    if (pos >= msg.size()) return Fail(Error("dns: truncated name"));
    auto len = static_cast<uint8_t>(msg[pos]);
    switch (len & 0xC0) {
      case 0x00: {
        if (len == 0) {
          if (!jumped) off = pos + 1;
          if (text.empty()) text = ".";
          return text;
        }
        // pos is below the size here, so the subtraction cannot wrap around.
        if (msg.size() - pos - 1 < len) return Fail(Error("dns: truncated name"));
        // Counts label octets wherever they lie, including those reached through pointers. The
        // pointers themselves add nothing.
        wire_len += 1 + len;
        if (wire_len > kMaxNameWire) return Fail(Error("dns: name too long"));
        AppendLabelText(text, msg.subspan(pos + 1, len));
        text.push_back('.');
        pos += 1 + len;
        break;
      }
      case 0xC0: {
        if (pos + 1 >= msg.size()) return Fail(Error("dns: truncated name"));
        // The low six bits of the first byte and all of the second form a 14-bit offset: c0 0c
        // gives 12.
        size_t target = (size_t{len & 0x3Fu} << 8) | static_cast<uint8_t>(msg[pos + 1]);
        if (target >= segment_start) return Fail(Error("dns: compression pointer loop"));
        if (!jumped) off = pos + 2;
        jumped = true;
        // The next pointer must lead before this target, so the bound shrinks with each jump.
        segment_start = target;
        pos = target;
        break;
      }
      default:
        return Fail(Error(fmt::format("dns: bad label type {:#x}", len & 0xC0)));
    }
  }
}

Result<std::vector<std::string>> SplitName(std::string_view name) {
  if (name.empty()) return Fail(Error("dns: empty name"));
  std::vector<std::string> labels;
  if (name == ".") return labels;
  std::string cur;
  size_t wire_len = 1;
  // Ends the current label. The checks see unescaped bytes, so \046 counts as one octet, not four.
  auto finish = [&]() -> Result<void> {
    if (cur.empty()) return Fail(Error(fmt::format("dns: empty label in name \"{}\"", name)));
    if (cur.size() > kMaxLabel) return Fail(Error(fmt::format("dns: label too long in name \"{}\"", name)));
    wire_len += 1 + cur.size();
    if (wire_len > kMaxNameWire) return Fail(Error(fmt::format("dns: name too long: \"{}\"", name)));
    labels.push_back(std::move(cur));
    // A moved-from string has no specified content, so it is cleared before the next label.
    cur.clear();
    return {};
  };
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '.') {
      if (auto r = finish(); !r) return Fail(r.error());
    } else if (c == '\\') {
      if (i + 1 >= name.size()) return Fail(Error(fmt::format("dns: bad escape in name \"{}\"", name)));
      if (IsDigit(name[i + 1])) {
        // All three digits must be present: "\99." fails because its third place holds the dot.
        if (i + 3 >= name.size() || !IsDigit(name[i + 2]) || !IsDigit(name[i + 3])) {
          return Fail(Error(fmt::format("dns: bad escape in name \"{}\"", name)));
        }
        int v = (name[i + 1] - '0') * 100 + (name[i + 2] - '0') * 10 + (name[i + 3] - '0');
        if (v > 255) return Fail(Error(fmt::format("dns: bad escape in name \"{}\"", name)));
        cur.push_back(static_cast<char>(v));
        i += 3;
      } else {
        // An escaped dot lands in the label here and never reaches the branch that ends labels.
        cur.push_back(name[i + 1]);
        i += 1;
      }
    } else {
      cur.push_back(c);
    }
  }
  // Only a name without a final dot leaves a label open here. After "com." cur is empty, and
  // calling finish would report an empty label.
  if (!cur.empty()) {
    if (auto r = finish(); !r) return Fail(r.error());
  }
  return labels;
}

}  // namespace zelk::dns::message::detail
