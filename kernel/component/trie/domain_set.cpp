/*
 * Builds a trie from reversed patterns, answers lookups by walking it, and writes or restores its
 * arrays. Nodes are numbered level by level, and counting 1 bits in the bitmap is what leads from
 * a label to its child node and back to that node's labels. Patterns reach the trie through the
 * builder and DomainSetFromReversedKeys; a stored set comes in through ReadDomainSetBin, which
 * rebuilds the index and checks the shape before handing the set out.
 */
#include "kernel/component/trie/domain_set.h"

#include <algorithm>
#include <array>
#include <deque>

#include "kernel/common/utils/text.h"
#include "kernel/component/trie/domain.h"

namespace zelk::trie {
namespace {

constexpr uint8_t kVersion = 1;
constexpr uint8_t kStar = '*';
constexpr uint8_t kPlus = '+';
constexpr uint8_t kDot = '.';

// Appends bits to a bitmap of words that grows by whole zero words.
void AppendBit(std::vector<uint64_t>& words, size_t& size, bool one) {
  if ((size >> 6) >= words.size()) words.push_back(0);
  if (one) words[size >> 6] |= uint64_t{1} << (size & 63);
  ++size;
}

void SetBit(std::vector<uint64_t>& words, size_t pos) {
  // Skipped words are filled with zeros, since nodes that end no key never get here.
  if ((pos >> 6) >= words.size()) words.resize((pos >> 6) + 1, 0);
  words[pos >> 6] |= uint64_t{1} << (pos & 63);
}

void PutBE64(uint8_t* out, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) out[i] = static_cast<uint8_t>(v);
}

uint64_t GetBE64(const uint8_t* in) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | in[i];
  return v;
}

Result<void> WriteWords(ByteSink& sink, const std::vector<uint64_t>& words) {
  // Words go out in blocks of at most 512, or 4096 bytes, so a large array does not need a second
  // full copy in memory.
  std::array<uint8_t, 8 * 512> chunk;
  std::array<uint8_t, 8> count;
  PutBE64(count.data(), words.size());
  if (auto ok = sink.Write(count); !ok) return ok;
  for (size_t i = 0; i < words.size();) {
    size_t n = 0;
    for (; n < 512 && i < words.size(); ++n, ++i) PutBE64(chunk.data() + 8 * n, words[i]);
    if (auto ok = sink.Write(std::span(chunk.data(), 8 * n)); !ok) return ok;
  }
  return {};
}

// A positive count; the data behind it is read in chunks, so a count larger than the source
// fails on the short read rather than on a huge allocation.
Result<size_t> ReadCount(ByteSource& source) {
  std::array<uint8_t, 8> raw;
  if (auto ok = source.ReadFull(raw); !ok) return Fail(ok.error());
  // Read as signed, so a count with its top bit set is negative and refused along with zero.
  const auto count = static_cast<int64_t>(GetBE64(raw.data()));
  if (count <= 0) return Fail(Error("length is invalid"));
  return static_cast<size_t>(count);
}

Result<std::vector<uint64_t>> ReadWords(ByteSource& source) {
  auto count = ReadCount(source);
  if (!count) return Fail(count.error());
  std::vector<uint64_t> words;
  std::array<uint8_t, 8 * 512> chunk;
  for (size_t left = *count; left > 0;) {
    const size_t n = std::min<size_t>(left, 512);
    if (auto ok = source.ReadFull(std::span(chunk.data(), 8 * n)); !ok) return Fail(ok.error());
    for (size_t k = 0; k < n; ++k) words.push_back(GetBE64(chunk.data() + 8 * k));
    left -= n;
  }
  return words;
}

Result<std::vector<uint8_t>> ReadBytes(ByteSource& source) {
  auto count = ReadCount(source);
  if (!count) return Fail(count.error());
  std::vector<uint8_t> bytes;
  for (size_t left = *count; left > 0;) {
    const size_t n = std::min<size_t>(left, 64 * 1024);
    const size_t at = bytes.size();
    // Grows by at most 64 KiB before each read, so memory use follows the data that has really
    // arrived.
    bytes.resize(at + n);
    if (auto ok = source.ReadFull(std::span(bytes.data() + at, n)); !ok) return Fail(ok.error());
    left -= n;
  }
  return bytes;
}

uint8_t LowerAscii(char c) {
  const auto b = static_cast<uint8_t>(c);
  return (b >= 'A' && b <= 'Z') ? static_cast<uint8_t>(b + ('a' - 'A')) : b;
}

struct Cursor {
  size_t bmIdx;  // bitmap position of a "*" label
  size_t index;  // name position where it was met
};

}  // namespace

std::string ReverseDomain(std::string_view text) { return utils::Reverse(text); }

// Reversing by code point equals reversing by byte only for ASCII. One other byte therefore sends
// the whole name through conversion, while a pure ASCII name is read backwards without a copy.
bool DomainSet::Has(std::string_view domain) const {
  for (char c : domain) {
    if (static_cast<uint8_t>(c) >= 0x80) {
      thread_local std::string converted;
      converted = ReverseDomain(ToLowerUnicode(domain));
      return Walk(converted, false);
    }
  }
  return Walk(domain, true);
}

// `text` is the walked text, or with ascii_in_place the name itself, read from its end and
// lower-cased byte by byte.
bool DomainSet::Walk(std::string_view text, bool ascii_in_place) const {
  const size_t len = text.size();
  const auto at = [&](size_t i) -> uint8_t {
    return ascii_in_place ? LowerAscii(text[len - 1 - i]) : static_cast<uint8_t>(text[i]);
  };
  thread_local std::vector<Cursor> stack;
  // The storage is reused by later lookups on the thread, so cursors left by one that returned
  // early must go.
  stack.clear();
  // n is the current node, p a bitmap position among its labels and i the next byte of the text.
  size_t n = 0, p = 0, i = 0;
  for (;;) {
    if (i >= len) return Leaf(n);
    const uint8_t c = at(i);
    bool descended = false;
    for (; !Bit(p); ++p) {
      // Exactly n 1 bits lie before node n's labels, so p - n counts the 0 bits before p, which is
      // the label's index.
      const size_t li = p - n;
      if (li >= labels_.size()) break;
      const uint8_t label = labels_[li];
      // Getting here takes at least one byte after the dot, so "+.example.com" accepts
      // "a.example.com" but not "example.com" itself; Insert adds that name as a key of its own.
      if (label == kPlus) return true;
      if (label == kStar) {
        // Concrete labels are tried first; the cursor records where to resume if they lead
        // nowhere.
        stack.push_back({p, i});
        continue;
      }
      if (label == c) {
        n = ChildOf(p);
        p = FirstPos(n);
        ++i;
        descended = true;
        break;
      }
      // The second test keeps the scan going through labels below "+", because a wildcard may
      // still follow them.
      if (label > c && label > kPlus) break;  // labels ascend: nothing further can match
    }
    if (descended) continue;
    // Backtrack to the newest "*": it takes the rest of the current label.
    for (;;) {
      if (stack.empty()) return false;
      const Cursor cur = stack.back();
      stack.pop_back();
      const size_t w = ChildOf(cur.bmIdx);
      size_t j = cur.index;
      while (j < len && at(j) != kDot) ++j;
      if (j == len) {
        if (Leaf(w)) return true;
        continue;
      }
      size_t q = FirstPos(w);
      for (; !Bit(q) && q - w < labels_.size() && labels_[q - w] != kDot; ++q) {
      }
      if (Bit(q) || q - w >= labels_.size()) return false;
      // Position q holds the "." label and byte j is a dot, so the main loop descends through it
      // next.
      n = w;
      p = q;
      i = j;
      break;
    }
  }
}

void DomainSet::Keys(const std::function<bool(const std::string&)>& visit) const {
  std::string prefix;
  if (Leaf(0) && !visit(prefix)) return;
  // Each frame below the root stands for one byte of `prefix`, which is why popping any frame but
  // the root also drops a byte.
  struct Frame {
    size_t node;
    size_t pos;
  };
  std::vector<Frame> stack{{0, 0}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (Bit(f.pos) || f.pos - f.node >= labels_.size()) {
      stack.pop_back();
      if (!stack.empty()) prefix.pop_back();
      continue;
    }
    const size_t child = ChildOf(f.pos);
    prefix.push_back(static_cast<char>(labels_[f.pos - f.node]));
    // Advanced before the push below, which may move the frames and leave `f` dangling.
    ++f.pos;
    // A key is visited before the longer keys that start with it, which together with ascending
    // labels gives byte order.
    if (Leaf(child) && !visit(prefix)) return;
    stack.push_back({child, FirstPos(child)});
  }
}

void DomainSet::Foreach(const std::function<bool(const std::string&)>& visit) const {
  Keys([&](const std::string& key) { return visit(ReverseDomain(key)); });
}

Result<void> DomainSet::WriteBin(ByteSink& sink) const {
  // ReadDomainSetBin reads the parts in this same order. The index is not written, as it can be
  // rebuilt from the bitmap.
  const uint8_t version = kVersion;
  if (auto ok = sink.Write(std::span(&version, 1)); !ok) return ok;
  if (auto ok = WriteWords(sink, leaves_); !ok) return ok;
  if (auto ok = WriteWords(sink, bitmap_); !ok) return ok;
  std::array<uint8_t, 8> count;
  PutBE64(count.data(), labels_.size());
  if (auto ok = sink.Write(count); !ok) return ok;
  return sink.Write(labels_);
}

size_t DomainSet::MemoryBytes() const {
  return sizeof(*this) + (leaves_.capacity() + bitmap_.capacity()) * sizeof(uint64_t) + labels_.capacity() +
         index_.MemoryBytes();
}

// Goes through the bitmap once, with n as the node whose labels are being read. Leaves need no
// check here because Leaf does its own bounds test.
bool DomainSet::WellFormed() const {
  const size_t nodes = index_.Ones();
  if (nodes == 0) return false;
  const size_t last_one = index_.Select1(bitmap_, nodes - 1);
  size_t n = 0;
  int prev = -1;
  for (size_t pos = 0; pos <= last_one; ++pos) {
    if (Bit(pos)) {
      ++n;
      prev = -1;
      continue;
    }
    const size_t child = pos + 1 - n;
    // A child must have a higher number than its parent, so no walk can loop, and it must have
    // bits and a label of its own in the arrays.
    if (child <= n || child >= nodes || pos - n >= labels_.size()) return false;
    const int label = labels_[pos - n];
    // Walk stops early on the assumption that labels ascend within a node; equal ones are refused
    // too.
    if (label <= prev) return false;
    prev = label;
  }
  return true;
}

DomainSetPtr DomainSetFromReversedKeys(std::vector<std::string> keys) {
  if (keys.empty()) return nullptr;
  // Sorting puts keys with a common prefix side by side and makes each node's labels ascend.
  // Duplicates must go because only one key per node is taken out as ended, and a second copy
  // would be read past its last byte.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());

  auto set = std::make_shared<DomainSet>();
  struct QElt {
    size_t s, e, col;
  };
  // Each entry is a node: the keys [s, e) that share their first col bytes. First-in, first-out
  // order gives the level-by-level numbering that ChildOf relies on.
  std::deque<QElt> queue{{0, keys.size(), 0}};
  size_t bits = 0;
  for (size_t node = 0; !queue.empty(); ++node) {
    QElt elt = queue.front();
    queue.pop_front();
    // The shortest key of a range sorts first, so only that one can end at this node.
    if (keys[elt.s].size() == elt.col) {
      SetBit(set->leaves_, node);
      ++elt.s;
    }
    for (size_t j = elt.s; j < elt.e;) {
      const char b = keys[j][elt.col];
      size_t k = j + 1;
      while (k < elt.e && keys[k][elt.col] == b) ++k;
      queue.push_back({j, k, elt.col + 1});
      set->labels_.push_back(static_cast<uint8_t>(b));
      AppendBit(set->bitmap_, bits, false);
      j = k;
    }
    // Closes the node, even one without labels. Keys "a" and "ab" give the bits 0 1 0 1 1, the
    // labels "ab" and leaves at nodes 1 and 2.
    AppendBit(set->bitmap_, bits, true);
  }
  set->leaves_.shrink_to_fit();
  set->bitmap_.shrink_to_fit();
  set->labels_.shrink_to_fit();
  set->index_ = BitmapIndex(set->bitmap_);
  return set;
}

Result<DomainSetPtr> ReadDomainSetBin(ByteSource& source) {
  uint8_t version = 0;
  if (auto ok = source.ReadFull(std::span(&version, 1)); !ok) return Fail(ok.error());
  if (version != kVersion) return Fail(Error("version is invalid"));
  auto set = std::make_shared<DomainSet>();
  auto leaves = ReadWords(source);
  if (!leaves) return Fail(leaves.error());
  auto bitmap = ReadWords(source);
  if (!bitmap) return Fail(bitmap.error());
  auto labels = ReadBytes(source);
  if (!labels) return Fail(labels.error());
  set->leaves_ = std::move(*leaves);
  set->bitmap_ = std::move(*bitmap);
  set->labels_ = std::move(*labels);
  // Must come before WellFormed, which counts and finds nodes through the index.
  set->index_ = BitmapIndex(set->bitmap_);
  if (!set->WellFormed()) return Fail(Error("domain set is malformed"));
  return DomainSetPtr(std::move(set));
}

Result<void> DomainSetBuilder::Insert(std::string_view pattern) {
  std::string lowered;
  std::vector<std::string_view> labels;
  if (auto ok = ValidAndSplitDomainInto(pattern, lowered, labels); !ok) return ok;
  const auto add = [&](std::span<const std::string_view> parts) {
    std::string key;
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i != 0) key += '.';
      // An empty first label is stored as "+", so ".example.com" becomes the key for
      // "+.example.com" alone.
      key += (i == 0 && parts[i].empty()) ? std::string_view("+") : parts[i];
    }
    keys_.push_back(ReverseDomain(key));
  };
  // "+.example.com" also covers the name itself, so "example.com" is added as a second key.
  if (labels.front() == "+") {
    add(std::span(labels).subspan(1));
  }
  add(labels);
  return {};
}

DomainSetPtr DomainSetBuilder::Build() {
  auto set = DomainSetFromReversedKeys(std::move(keys_));
  // A moved-from vector has no guaranteed content; clearing it makes the builder empty and ready
  // for use again.
  keys_.clear();
  return set;
}

}  // namespace zelk::trie
