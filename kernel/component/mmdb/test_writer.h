// Writes MaxMind DB files (search tree, data section, metadata): small ones for tests and fuzz
// seeds, and the databases the application ships, made at build time.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kernel/common/netio/addr.h"

namespace zelk::mmdb::testing {

// Declared ahead because the types refer to each other: a map or array holds values, and a value
// may hold a map or array. A vector may name an element type that is not complete yet.
struct Value;
using Map = std::vector<std::pair<std::string, Value>>;
using Array = std::vector<Value>;

// One record or part of a record. The small integer structs keep the width the caller chose, since
// the file format gives each width its own type number.
struct Value {
  struct U16 {
    uint16_t v;
  };
  struct U32 {
    uint32_t v;
  };
  struct U64 {
    uint64_t v;
  };
  struct I32 {
    int32_t v;
  };
  std::variant<std::string, U16, U32, U64, I32, bool, double, Map, Array> v;

  // Lets a literal stand directly for a value; going through std::string would take two
  // user-defined conversions, which C++ does not chain implicitly.
  Value(const char* s) : v(std::string(s)) {}  // NOLINT: literal records read naturally
  Value(std::string s) : v(std::move(s)) {}    // NOLINT
  Value(Map m) : v(std::move(m)) {}            // NOLINT
  Value(Array a) : v(std::move(a)) {}          // NOLINT
  static Value Uint16(uint16_t x) { return Value(U16{x}); }
  static Value Uint32(uint32_t x) { return Value(U32{x}); }
  static Value Uint64(uint64_t x) { return Value(U64{x}); }
  static Value Int32(int32_t x) { return Value(I32{x}); }
  static Value Bool(bool x) { return Value(BoolTag{x}); }

 private:
  // Not one of the variant's alternatives: it only routes Bool to a constructor that stores the
  // plain bool.
  struct BoolTag {
    bool b;
  };
  // Private, so integers get in only through the named makers and a bare number, whose width would
  // be unclear, does not compile.
  template <class T>
  explicit Value(T x) : v(std::move(x)) {}
  explicit Value(BoolTag t) : v(t.b) {}
};

// Appends the data-section encoding of a value.
class Encoder {
 public:
  // Writes the type in the top three bits and the size in the low five. Types above 7 leave the
  // type bits zero and add a byte holding type - 7. Sizes from 29 up put 29, 30 or 31 in the size
  // bits and the remainder in one, two or three bytes: 40 becomes 29 and 11, 300 becomes 30 and 00
  // 0F. The largest size that fits is 65821 + 16777215.
  static void Control(std::string& out, int type, size_t size) {
    const bool extended = type > 7;
    uint8_t sizeBits;
    std::string extra;
    if (size < 29) {
      sizeBits = static_cast<uint8_t>(size);
    } else if (size < 29 + 256) {
      sizeBits = 29;
      extra.push_back(static_cast<char>(size - 29));
    } else if (size < 285 + 65536) {
      sizeBits = 30;
      Be(extra, size - 285, 2);
    } else {
      sizeBits = 31;
      Be(extra, size - 65821, 3);
    }
    // The order is fixed: control byte, then the extended type, then the extra size bytes.
    out.push_back(static_cast<char>(((extended ? 0 : type) << 5) | sizeBits));
    if (extended) out.push_back(static_cast<char>(type - 7));
    out += extra;
  }

  // Writes the low bytes of v, highest first, whatever the host's byte order. Higher bytes are
  // dropped, so the width must be enough for v.
  static void Be(std::string& out, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }

  // Stores no leading zero bytes: 13335 is 0x3417 and takes two, so as type 5 it becomes A2 34 17.
  // Zero has no bytes at all, only a control byte with size 0.
  static void Unsigned(std::string& out, int type, uint64_t v) {
    int n = 0;
    for (uint64_t x = v; x != 0; x >>= 8) ++n;
    Control(out, type, static_cast<size_t>(n));
    Be(out, v, n);
  }

  static void Encode(std::string& out, const Value& value) {
    struct Visit {
      std::string& out;
      void operator()(const std::string& s) {
        Control(out, 2, s.size());
        out += s;
      }
      void operator()(Value::U16 x) { Unsigned(out, 5, x.v); }
      void operator()(Value::U32 x) { Unsigned(out, 6, x.v); }
      void operator()(Value::U64 x) { Unsigned(out, 9, x.v); }
      // Has a fixed width of four bytes, unlike the unsigned types, so a negative number keeps its
      // two's complement form: -1 is FF FF FF FF.
      void operator()(Value::I32 x) {
        Control(out, 8, 4);
        Be(out, static_cast<uint32_t>(x.v), 4);
      }
      // The value sits in the size bits; no payload follows.
      void operator()(bool b) { Control(out, 14, b ? 1 : 0); }
      void operator()(double d) {
        // The bits are copied into an integer so that Be can put them in big-endian order.
        uint64_t bits;
        std::memcpy(&bits, &d, sizeof(bits));
        Control(out, 3, 8);
        Be(out, bits, 8);
      }
      void operator()(const Map& m) {
        // The size of a map counts its pairs, not bytes. Pairs follow in the order given, and
        // duplicate keys are not merged.
        Control(out, 7, m.size());
        for (const auto& [k, v] : m) {
          (*this)(k);
          Encode(out, v);
        }
      }
      void operator()(const Array& a) {
        // Type 11 is extended, so an array of two starts with 02 04.
        Control(out, 11, a.size());
        for (const auto& v : a) Encode(out, v);
      }
    };
    std::visit(Visit{out}, value.v);
  }
};

// Keeps the search tree as nodes of two records and the encoded values as one string, and joins
// them only in Bytes. Nodes are appended and never removed, so indexes stay valid; those cut off
// by a later covering network are still written, though no path reaches them.
class Writer {
 public:
  // ipVersion 6 trees hold IPv4 networks under ::/96, as MaxMind's own files do.
  explicit Writer(std::string databaseType, int ipVersion = 6, int recordSize = 24,
                  std::string description = "test database")
      : type_(std::move(databaseType)),
        description_(std::move(description)),
        ip_version_(ipVersion),
        record_size_(recordSize) {
    // Node 0 is the root and has to exist before the first insert starts its walk there.
    nodes_.push_back({});
  }

  // Adds a value to the data section once, for any number of networks (InsertData).
  uint32_t AddData(const Value& value) {
    const uint32_t offset = static_cast<uint32_t>(data_.size());
    Encoder::Encode(data_, value);
    return offset;
  }

  // cidr: "1.2.3.0/24" or "2001:db8::/32". Later inserts win where networks overlap.
  void Insert(std::string_view cidr, const Value& value) { InsertData(cidr, AddData(value)); }

  // A network pointing at a value that AddData stored.
  void InsertData(std::string_view cidr, uint32_t offset) {
    // The text must contain a valid address, a slash and a prefix length.
    auto slash = cidr.find('/');
    auto ip = netio::ParseIP(cidr.substr(0, slash));
    int len = std::stoi(std::string(cidr.substr(slash + 1)));
    std::array<uint8_t, 16> bits{};
    int depth = len;
    if (ip->is_v4()) {
      auto b = ip->to_v4().to_bytes();
      if (ip_version_ == 6) {
        std::copy(b.begin(), b.end(), bits.begin() + 12);
        depth += 96;
      } else {
        std::copy(b.begin(), b.end(), bits.begin());
      }
    } else {
      bits = ip->to_v6().to_bytes();
    }
    Rec leaf{Kind::Data, offset};
    size_t node = 0;
    int d = 0;
    // Length 0 is left out because its record replaces the ::/96 node itself: starting at depth 96
    // the loop would have no step left to write it.
    if (ip_version_ == 6 && ip->is_v4() && len > 0) {
      // Every IPv4 network lies below ::/96: its node is walked to once, not 96 levels a network.
      node = V4Root();
      d = 96;
    } else if (ip_version_ == 6 && depth <= 96 && ZeroBits(bits, depth)) {
      // Without this, later IPv4 inserts would start from a node that is no longer connected to
      // the root.
      v4_root_.reset();  // a record on the way to ::/96 is replaced: walk it again next time
    }
    for (; d < depth; ++d) {
      const int bit = (bits[d / 8] >> (7 - d % 8)) & 1;
      if (d == depth - 1) {
        // Overwrites whatever is there, a whole subtree included, which is how a later insert
        // wins.
        nodes_[node][bit] = leaf;
        break;
      }
      // A copy, not a reference, because push_back may move the nodes.
      Rec r = nodes_[node][bit];
      if (r.kind != Kind::Node) {
        // A network split below an existing record keeps that record on both halves.
        nodes_.push_back({r, r});
        nodes_[node][bit] = Rec{Kind::Node, static_cast<uint32_t>(nodes_.size() - 1)};
      }
      node = nodes_[node][bit].v;
    }
  }

  std::string Bytes() const {
    const uint64_t n = nodes_.size();
    std::string out;
    // A record below n is a node index, n itself means no data, and larger values point to data.
    // With 120 nodes, data offset 0 is written as 120 + 16 = 136; the 16 stands for the zero bytes
    // between tree and data.
    auto value = [&](Rec r) -> uint64_t {
      switch (r.kind) {
        case Kind::Empty:
          return n;
        case Kind::Node:
          return r.v;
        case Kind::Data:
          return n + 16 + r.v;
      }
      return n;
    };
    for (const auto& node : nodes_) {
      const uint64_t l = value(node[0]), r = value(node[1]);
      if (record_size_ == 24) {
        Encoder::Be(out, l, 3);
        Encoder::Be(out, r, 3);
      } else if (record_size_ == 28) {
        Encoder::Be(out, l & 0xffffff, 3);
        // The middle byte holds the top four bits of both records, the left one's in its upper
        // half: 0x1234567 and 0x89ABCDE give 23 45 67 18 9A BC DE.
        out.push_back(static_cast<char>(((l >> 24) << 4) | (r >> 24)));
        Encoder::Be(out, r & 0xffffff, 3);
      } else {
        // Any size other than 24 or 28 is laid out this way while the metadata repeats the size
        // given, so 32 is the only other one to pass in.
        Encoder::Be(out, l, 4);
        Encoder::Be(out, r, 4);
      }
    }
    out.append(16, '\0');
    out += data_;
    out += std::string("\xAB\xCD\xEFMaxMind.com");
    // The node count and record size must be the ones used for the tree above, since a reader
    // finds the data section from them.
    Map meta{{"binary_format_major_version", Value::Uint16(2)},
             {"binary_format_minor_version", Value::Uint16(0)},
             {"build_epoch", Value::Uint64(1700000000)},
             {"database_type", type_},
             {"description", Map{{"en", description_}}},
             {"ip_version", Value::Uint16(static_cast<uint16_t>(ip_version_))},
             {"languages", Array{"en"}},
             {"node_count", Value::Uint32(static_cast<uint32_t>(n))},
             {"record_size", Value::Uint16(static_cast<uint16_t>(record_size_))}};
    Encoder::Encode(out, meta);
    return out;
  }

  // The file is truncated and closed again before the call returns.
  void WriteFile(const std::string& path) const {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    const std::string b = Bytes();
    f.write(b.data(), static_cast<std::streamsize>(b.size()));
  }

 private:
  enum class Kind { Empty, Node, Data };
  // v is a node index or a data offset, depending on the kind, and has no meaning for Empty.
  struct Rec {
    Kind kind = Kind::Empty;
    uint32_t v = 0;
  };

  // The node of ::/96, made as an insert below it would make it.
  size_t V4Root() {
    if (v4_root_) return *v4_root_;
    size_t node = 0;
    // All 96 leading bits are zero, so the walk always takes record 0.
    for (int d = 0; d < 96; ++d) {
      Rec r = nodes_[node][0];
      if (r.kind != Kind::Node) {
        // Both halves inherit the record found here, so a covering network such as ::/64 still
        // answers beside the new path.
        nodes_.push_back({r, r});
        nodes_[node][0] = Rec{Kind::Node, static_cast<uint32_t>(nodes_.size() - 1)};
      }
      node = nodes_[node][0].v;
    }
    v4_root_ = node;
    return node;
  }
  static bool ZeroBits(const std::array<uint8_t, 16>& bits, int count) {
    for (int d = 0; d < count; ++d)
      if ((bits[d / 8] >> (7 - d % 8)) & 1) return false;
    return true;
  }
  std::string type_;
  std::string description_;
  int ip_version_;
  int record_size_;
  // Record 0 of a node is followed for a zero bit, record 1 for a one.
  std::vector<std::array<Rec, 2>> nodes_;
  std::optional<size_t> v4_root_;  // the node of ::/96 while the way to it stands
  // Offsets from AddData count from the start of this string.
  std::string data_;
};

}  // namespace zelk::mmdb::testing
