/*
 * Makes filler text, puts it into a header, a URL query or a cookie, and on the receiving side
 * finds and measures it. The two header placements share ApplyXPaddingToHeader, while the request
 * and response functions handle the others themselves. Tokenish padding is measured by its
 * Huffman-coded size and other padding by its character count, so the generator and IsPaddingValid
 * must agree on the method.
 */
#include "kernel/transport/xhttp/padding.h"

#include <openssl/rand.h>

#include <array>
#include <cmath>

#include "kernel/common/huffman/huffman.h"

namespace zelk::xhttp {
namespace {

constexpr std::string_view kBase62 = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

}  // namespace

int64_t HuffmanSize(std::string_view text) { return huffman::EncodedSize(text); }

std::optional<std::string> randStringFromCharset(int64_t count, std::string_view alphabet) {
  if (count < 1 || alphabet.empty()) return std::nullopt;
  const size_t n = alphabet.size();
  // Bytes at or above bound are dropped so that each character is equally likely. For 62
  // characters, 256 % 62 is 8 and bound is 248; keeping 248 to 255 would favour the first 8
  // characters. The alphabet may have at most 256 characters, or bound becomes 0 and no byte is
  // accepted.
  const unsigned bound = 256 - (256 % n);
  std::string out;
  out.reserve(size_t(count));
  std::array<unsigned char, 256> block;
  while (int64_t(out.size()) < count) {
    if (RAND_bytes(block.data(), int(block.size())) != 1) return std::nullopt;
    for (unsigned char b : block) {
      if (b >= bound) continue;
      out += alphabet[b % n];
      if (int64_t(out.size()) == count) break;
    }
  }
  return out;
}

std::string GenerateTokenishPaddingBase62(int64_t n) {
  // The first guess assumes about 0.8 coded bytes per character: a target of 100 starts with 125
  // characters, and the loop below corrects the difference.
  int64_t m = std::max<int64_t>(1, int64_t(std::ceil(double(n) / 0.8)));
  auto text = randStringFromCharset(m, kBase62);
  if (!text) return {};
  std::string s = std::move(*text);
  int appended = 0;
  // Each round measures the text again and adds or drops one character until it is within 2 bytes
  // of the target; 150 rounds bound the work.
  for (int i = 0; i < 150; ++i) {
    int64_t d = HuffmanSize(s) - n;
    if (std::llabs(d) <= 2) break;
    if (d < 0) {
      // "X" and "Z" each add exactly 8 bits.
      s += appended++ % 2 == 0 ? 'X' : 'Z';
    } else {
      // At least one character stays, since the caller reads an empty result as a failed random
      // source.
      if (s.size() < 2) break;
      s.pop_back();
    }
  }
  return s;
}

std::string GeneratePadding(std::string_view method, int64_t length) {
  if (length <= 0) return {};
  if (method == "tokenish") {
    auto s = GenerateTokenishPaddingBase62(length);
    if (!s.empty()) return s;
  }
  // Also the fallback when tokenish text could not be made. An "X" codes to 8 bits, so length of
  // them have the wanted Huffman size too.
  return std::string(size_t(length), 'X');
}

void ApplyPaddingToQuery(URL& url, std::string_view key, std::string_view value) {
  if (key.empty() || value.empty()) return;
  auto q = ParseQuery(url.RawQuery);
  // Replaces earlier values of the key; the other parameters survive but are written back in
  // sorted key order.
  q[std::string(key)] = {std::string(value)};
  url.RawQuery = EncodeQuery(q);
}

void ApplyXPaddingToHeader(Header* h, const XPaddingConfig& config) {
  if (!h) return;
  std::string text = GeneratePadding(config.Method, config.Length);
  const auto& p = config.Placement;
  if (p.Placement == "header") {
    HeaderSet(*h, p.Header, std::move(text));
  } else if (p.Placement == "queryInHeader") {
    auto u = ParseURL(p.RawURL);
    if (!u) return;
    // The padding becomes the whole query, replacing one already in RawURL. The text is base62, so
    // it needs no escaping.
    u->RawQuery = p.Key + "=" + text;
    HeaderSet(*h, p.Header, u->String());
  }
}

void ApplyXPaddingToRequest(Request& req, const XPaddingConfig& config) {
  const auto& p = config.Placement;
  if (p.Placement == "header" || p.Placement == "queryInHeader") {
    ApplyXPaddingToHeader(&req.Headers, config);
    return;
  }
  std::string text = GeneratePadding(config.Method, config.Length);
  if (p.Placement == "query") {
    ApplyPaddingToQuery(req.Url, p.Key, text);
  } else if (p.Placement == "cookie" && !p.Key.empty() && !text.empty()) {
    AddCookie(req.Headers, {p.Key, text});
  }
}

void ApplyXPaddingToResponse(Header& reply, const XPaddingConfig& config) {
  const auto& p = config.Placement;
  if (p.Placement == "header" || p.Placement == "queryInHeader") {
    ApplyXPaddingToHeader(&reply, config);
    return;
  }
  if (p.Placement == "cookie") {
    std::string text = GeneratePadding(config.Method, config.Length);
    if (!p.Key.empty() && !text.empty()) reply["Set-Cookie"].push_back(p.Key + "=" + text + "; Path=/");
  }
}

namespace {

std::string FirstQueryValue(std::string_view rawQuery, const std::string& key) {
  auto q = ParseQuery(rawQuery);
  auto it = q.find(key);
  return it == q.end() || it->second.empty() ? std::string() : it->second.front();
}

}  // namespace

// Without obfsMode, a Referer that parses decides the result, even when it holds no padding, and
// the request's own query is read when there is no Referer. A Referer that does not parse falls
// through to the configured places, tried in the order cookie, header, query.
std::string ExtractXPaddingFromRequest(const Config& cfg, const Request& req, bool obfsMode) {
  if (!obfsMode) {
    std::string referer = HeaderGet(req.Headers, "Referer");
    if (referer.empty()) return FirstQueryValue(req.Url.RawQuery, "x_padding");
    if (auto u = ParseURL(referer)) return FirstQueryValue(u->RawQuery, "x_padding");
  }
  if (!cfg.XPaddingKey.empty()) {
    for (const auto& c : ParseCookies(req.Headers)) {
      if (c.Name == cfg.XPaddingKey) {
        if (!c.Value.empty()) return c.Value;
        break;
      }
    }
  }
  if (!cfg.XPaddingHeader.empty()) {
    std::string value = HeaderGet(req.Headers, cfg.XPaddingHeader);
    if (!value.empty()) {
      if (cfg.XPaddingPlacement == "header") return value;
      if (auto u = ParseURL(value)) return FirstQueryValue(u->RawQuery, cfg.XPaddingKey);
    }
  }
  if (auto v = FirstQueryValue(req.Url.RawQuery, cfg.XPaddingKey); !v.empty()) return v;
  return {};
}

bool IsPaddingValid(const Config& cfg, std::string_view padding, int64_t min, int64_t max, std::string_view method) {
  if (padding.empty()) return false;
  // A max of 0 or less asks for the configured range, which then replaces min as well.
  if (max <= 0) {
    if (auto r = cfg.GetNormalizedXPaddingBytes()) {
      min = r->Min;
      max = r->Max;
    }
  }
  if (method == "tokenish") {
    int64_t size = HuffmanSize(padding);
    // Allows the 2 bytes by which the generator may miss its target: a range of 100 to 1000
    // accepts sizes from 98 to 1002.
    return size >= std::max<int64_t>(min - 2, 0) && size <= max + 2;
  }
  return int64_t(padding.size()) >= min && int64_t(padding.size()) <= max;
}

}  // namespace zelk::xhttp
