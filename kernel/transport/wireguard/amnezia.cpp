#include "kernel/transport/wireguard/amnezia.h"

#include <charconv>

#include "kernel/transport/wireguard/noise.h"

namespace zelk::transport::wireguard {
namespace {

constexpr size_t kMaxPrefix = 1280;
constexpr int kMaxJunkSize = 1280;

// The whole text must be a decimal number. from_chars takes no leading space or plus sign; "12x"
// stops before the end, and 4294967296 overflows, so both give nullopt.
std::optional<uint32_t> ParseU32(std::string_view s) {
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error BadPacket(std::string_view why) { return Errorf("amnezia-wg-option: invalid special packet: {}", why); }

// Most significant byte first: 0x01020304 is appended as 01 02 03 04.
void PutBE32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

}  // namespace

// "5" gives 5 to 5 and "5-9" gives 5 to 9, both ends included. "9-5", "5-" and "-5" are errors; an
// empty text gives the fallback as a range of one.
Result<TypeRange> ParseTypeRange(std::string_view text, uint32_t fallback) {
  if (text.empty()) return TypeRange{fallback, fallback};
  const size_t dash = text.find('-');
  // Without a dash the count is npos, so substr takes the whole text.
  auto lo = ParseU32(text.substr(0, dash));
  auto hi = dash == std::string_view::npos ? lo : ParseU32(text.substr(dash + 1));
  if (!lo || !hi || *hi < *lo) return Failf("amnezia-wg-option: invalid message type {}", text);
  return TypeRange{*lo, *hi};
}

// Reads a row of tags, with spaces or tabs allowed between them. "<b 0x0102><c><r 8>" becomes
// three parts with size_ 2 + 4 + 8 = 14, the exact length Render will produce.
Result<SpecialPacket> SpecialPacket::Parse(std::string_view text) {
  SpecialPacket p;
  size_t at = 0;
  auto skipSpace = [&] {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  };
  for (skipSpace(); at < text.size(); skipSpace()) {
    if (text[at] != '<') return Fail(BadPacket("expected '<' at byte " + std::to_string(at)));
    const size_t end = text.find('>', at);
    if (end == std::string_view::npos) return Fail(BadPacket("unterminated tag at byte " + std::to_string(at)));
    std::string_view tag = text.substr(at + 1, end - at - 1);
    at = end + 1;
    const size_t space = tag.find(' ');
    const std::string_view name = tag.substr(0, space);
    std::string_view arg = space == std::string_view::npos ? std::string_view{} : tag.substr(space + 1);
    while (!arg.empty() && arg.front() == ' ') arg.remove_prefix(1);
    while (!arg.empty() && arg.back() == ' ') arg.remove_suffix(1);
    Part part{};
    if (name == "b") {
      if (!arg.starts_with("0x") && !arg.starts_with("0X"))
        return Fail(BadPacket("<b> takes hexadecimal bytes after 0x"));
      arg.remove_prefix(2);
      if (arg.empty() || arg.size() % 2 != 0) return Fail(BadPacket("<b> needs an even number of hexadecimal digits"));
      part.kind = Kind::bytes;
      for (size_t i = 0; i < arg.size(); i += 2) {
        const int h = HexDigit(arg[i]), l = HexDigit(arg[i + 1]);
        if (h < 0 || l < 0) return Fail(BadPacket("<b> holds a character that is not hexadecimal"));
        part.fixed.push_back(static_cast<uint8_t>(h << 4 | l));
      }
      p.size_ += part.fixed.size();
    } else if ((name == "c" || name == "t") && arg.empty()) {
      // These two take no argument: "<c 1>" misses this branch and ends as an unknown tag.
      part.kind = name == "c" ? Kind::counter : Kind::time;
      p.size_ += 4;
    } else if (name == "r" || name == "rc" || name == "rd") {
      auto n = ParseU32(arg);
      // Limiting each length before it is added keeps the running total from overflowing.
      if (!n || *n == 0 || *n > kMaxSize)
        return Fail(BadPacket(fmt::format("<{}> takes a length from 1 to {}", name, kMaxSize)));
      part.kind = name == "r" ? Kind::random : name == "rc" ? Kind::letters : Kind::digits;
      part.n = *n;
      p.size_ += *n;
    } else {
      return Fail(BadPacket(fmt::format("unknown tag <{}>", tag)));
    }
    if (p.size_ > kMaxSize) return Fail(BadPacket(fmt::format("longer than {} bytes", kMaxSize)));
    p.parts_.push_back(std::move(part));
  }
  // Reached with an empty text or one of only spaces and tabs.
  if (p.parts_.empty()) return Fail(BadPacket("no tags"));
  return p;
}

// The caller supplies the random source, which must fill the whole span it is given.
std::vector<uint8_t> SpecialPacket::Render(uint32_t counter, uint32_t unixTime,
                                           void (*random)(std::span<uint8_t>)) const {
  static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::vector<uint8_t> out;
  out.reserve(size_);
  for (const auto& part : parts_) {
    switch (part.kind) {
      case Kind::bytes:
        out.insert(out.end(), part.fixed.begin(), part.fixed.end());
        break;
      case Kind::counter:
        PutBE32(out, counter);
        break;
      case Kind::time:
        PutBE32(out, unixTime);
        break;
      case Kind::random:
      case Kind::letters:
      case Kind::digits: {
        const size_t from = out.size();
        // The span is taken after the resize, since growing the vector could move its data.
        out.resize(from + part.n);
        std::span<uint8_t> run(out.data() + from, part.n);
        // Letters and digits start as random bytes and are then mapped: 255 becomes letter 255 %
        // 52 = 47, 'V', or digit 255 % 10 = '5'.
        random(run);
        if (part.kind == Kind::letters)
          for (auto& b : run) b = static_cast<uint8_t>(kLetters[b % kLetters.size()]);
        if (part.kind == Kind::digits)
          for (auto& b : run) b = static_cast<uint8_t>('0' + b % 10);
        break;
      }
    }
  }
  return out;
}

size_t Obfuscation::Prefix(uint32_t type) const {
  switch (type) {
    case kTypeInitiation:
      return s1;
    case kTypeResponse:
      return s2;
    case kTypeCookieReply:
      return s3;
    default:
      return s4;
  }
}

// The reference points into this object and lasts only as long as it does.
const TypeRange& Obfuscation::Range(uint32_t type) const {
  switch (type) {
    case kTypeInitiation:
      return h1;
    case kTypeResponse:
      return h2;
    case kTypeCookieReply:
      return h3;
    default:
      return h4;
  }
}

Result<void> Validate(const Obfuscation& o) {
  if (o.jc < 0 || o.jmin < 0 || o.jmax < o.jmin || o.jmax > kMaxJunkSize || o.s1 > kMaxPrefix || o.s2 > kMaxPrefix ||
      o.s3 > kMaxPrefix || o.s4 > kMaxPrefix)
    return Fail(Error("amnezia-wg-option: invalid junk or padding sizes"));
  // Index 0 stands for h1, so the error message adds one. All six pairs are compared, because a
  // type number in two ranges could not be assigned to one message type.
  const TypeRange* r[] = {&o.h1, &o.h2, &o.h3, &o.h4};
  for (size_t i = 0; i < 4; ++i)
    for (size_t j = i + 1; j < 4; ++j)
      if (r[i]->Overlaps(*r[j])) return Failf("amnezia-wg-option: message types h{} and h{} overlap", i + 1, j + 1);
  return {};
}

// On a match, m is moved past the prefix and the standard type is returned; the type field in the
// bytes keeps its number from the wire. With no match the result is 0 and m is unchanged.
uint32_t Deobfuscate(const Obfuscation& o, std::span<uint8_t>& m) {
  // Exact sizes first: the handshake messages and the cookie reply, then transport messages.
  struct Fixed {
    uint32_t type;
    size_t size;
  };
  for (const Fixed f : {Fixed{kTypeInitiation, kInitiationSize}, Fixed{kTypeResponse, kResponseSize},
                        Fixed{kTypeCookieReply, kCookieReplySize}}) {
    const size_t prefix = o.Prefix(f.type);
    // The length is compared first, so the type is read only when the bytes are there. With s1 =
    // 15, an initiation must be 15 + kInitiationSize bytes long and has its type in bytes 15 to
    // 18.
    if (m.size() == prefix + f.size && o.Range(f.type).Contains(ReadLE32(m, prefix))) {
      m = m.subspan(prefix);
      return f.type;
    }
  }
  // Transport messages vary in length, so only a minimum is required. One that happens to be as
  // long as a handshake message still gets here, because its type lies outside the other ranges.
  if (m.size() >= o.s4 + kMinTransportSize && o.h4.Contains(ReadLE32(m, o.s4))) {
    m = m.subspan(o.s4);
    return kTypeTransport;
  }
  return 0;
}

}  // namespace zelk::transport::wireguard
