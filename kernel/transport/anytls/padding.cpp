/*
 * Parses padding schemes and draws record sizes from them. The text becomes a key-value map, from
 * which the stop value is read once at parsing, while a packet's line is looked up and split again
 * at each draw. The same map functions serve the settings frames of the session. A parsed scheme
 * is published through a reference by swapping a shared pointer, so a holder of the old one keeps
 * it intact.
 */
#include "kernel/transport/anytls/padding.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>

#include "kernel/common/utils/hex.h"

namespace zelk::anytls {
namespace {

// Empty pieces are kept: "a,,b" gives three, and an empty text gives one empty piece.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (size_t at = 0;;) {
    const size_t next = s.find(sep, at);
    out.push_back(s.substr(at, next - at));
    if (next == std::string_view::npos) return out;
    at = next + 1;
  }
}

// The whole text must be the number: "8\r" is refused, and so are a leading plus or blank.
template <class T>
bool ParseDecimal(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Uniform in [0, n), n > 0, from the system's secure source.
int64_t SecureBelow(uint64_t n) {
  // The limit is a multiple of n, so the remainder favours no value. For n = 10 the limit ends in
  // 610, and a draw from there up to the maximum, which ends in 615, is repeated.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  for (;;) {
    uint64_t r = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1) continue;
    if (r < limit) return int64_t(r % n);
  }
}

}  // namespace

const std::string_view kDefaultPaddingScheme =
    "stop=8\n"
    "0=30-30\n"
    "1=100-400\n"
    "2=400-500,c,500-1000,c,500-1000,c,500-1000,c,500-1000\n"
    "3=9-9,500-1000\n"
    "4=500-1000\n"
    "5=500-1000\n"
    "6=500-1000\n"
    "7=500-1000";

std::string ToBytes(const StringMap& m) {
  std::string out;
  for (const auto& [k, v] : m) {
    if (!out.empty()) out += '\n';
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

StringMap StringMapFromBytes(std::string_view text) {
  StringMap m;
  if (text.empty()) return m;
  for (std::string_view line : Split(text, '\n')) {
    // The first "=" divides the line, so "a=1=2" maps a to "1=2".
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    m[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  return m;
}

std::string Md5Hex(std::string_view bytes) {
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr);
  return utils::EncodeHex(std::span(digest, len));
}

PaddingPtr NewPaddingFactory(std::string_view raw) {
  auto p = std::make_shared<PaddingFactory>();
  p->Md5 = Md5Hex(raw);
  p->RawScheme = std::string(raw);
  p->scheme_ = StringMapFromBytes(raw);
  if (p->scheme_.empty()) return nullptr;
  const auto stop = p->scheme_.find("stop");
  int64_t value = 0;
  if (stop == p->scheme_.end() || !ParseDecimal(std::string_view(stop->second), value)) return nullptr;
  p->Stop = uint32_t(uint64_t(value));
  return p;
}

PaddingPtr DefaultPadding() {
  // Parsed once, on the first call; later calls return the same pointer.
  static const PaddingPtr kDefault = NewPaddingFactory(kDefaultPaddingScheme);
  return kDefault;
}

std::vector<int64_t> PaddingFactory::GenerateRecordPayloadSizes(uint32_t pkt) const {
  std::vector<int64_t> sizes;
  const auto line = scheme_.find(std::to_string(pkt));
  if (line == scheme_.end()) return sizes;
  for (std::string_view item : Split(line->second, ',')) {
    const auto parts = Split(item, '-');
    // A leading minus also separates, so "-5-10" has three pieces and is dropped.
    if (parts.size() != 2) {
      if (item == "c") sizes.push_back(kCheckMark);
      continue;
    }
    int64_t a = 0, b = 0;
    if (!ParseDecimal(parts[0], a) || !ParseDecimal(parts[1], b)) continue;
    const int64_t lo = std::min(a, b), hi = std::max(a, b);
    if (lo <= 0) continue;
    // The upper bound is not drawn unless both are equal: 100-400 gives 100 to 399.
    const int64_t size = lo == hi ? lo : lo + SecureBelow(uint64_t(hi - lo));
    sizes.push_back(std::min(size, kMaxRecordSize));
  }
  return sizes;
}

bool UpdatePaddingScheme(std::string_view raw, PaddingRef& ref) {
  auto p = NewPaddingFactory(raw);
  if (!p) return false;
  ref.Store(std::move(p));
  return true;
}

}  // namespace zelk::anytls
