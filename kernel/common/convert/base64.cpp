/*
 * Decodes and encodes base64 by packing four 6-bit values into a 24-bit word and cutting it into
 * three bytes, or the reverse. DecodeBase64 handles one exact variant in a single pass and reports
 * the input offset of whatever stopped it. The two forgiving decoders hold no decoding logic of
 * their own: they call it with one variant after another and keep the first success. The same two
 * alphabet strings serve both directions, indexed directly for encoding and inverted into lookup
 * tables for decoding, so an edit to one changes both. The only state kept between calls is that
 * pair of constant tables.
 */
#include "kernel/common/convert/base64.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace zelk::convert {
namespace {

// A character's position is its 6-bit value, so the order is part of the format. The two alphabets
// differ only at positions 62 and 63.
constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Inverts an alphabet: the slot of each character holds its 6-bit value, and every other slot
// holds -1. With 'A' at position 0, zero cannot mean "not in the alphabet", hence the fill. Values
// go up to 63, so they fit int8_t with the negative range left free for the marker.
std::array<int8_t, 256> MakeTable(std::string_view alphabet) {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    // Where char is signed, a byte above 0x7f would be a negative index without the cast; the
    // lookup in DecodeBase64 casts the same way.
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  }
  return t;
}

Error Corrupt(std::size_t at) { return Error(fmt::format("illegal base64 data at input byte {}", at)); }

// Used only to trim the ends of a whole document. DecodeBase64 itself skips just CR and LF, so a
// space or tab in the middle of the text is still an error.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

}  // namespace

// Collects sextets in `quantum` and writes bytes each time four are there. The text can end in
// three ways: at the first "=", which handles the rest of the input and returns; on a whole
// quantum; or, unpadded only, on a partial one. Offsets in errors count from the start of `text`,
// line breaks included, and an input that ends too early is reported at text.size().
Result<std::string> DecodeBase64(std::string_view text, Alphabet alphabet, bool padded) {
  // Built on the first call and shared after that; initialization of a function's static is
  // thread-safe.
  static const auto kStdTable = MakeTable(kStd);
  static const auto kURLTable = MakeTable(kURL);
  const auto& table = alphabet == Alphabet::kStd ? kStdTable : kURLTable;
  std::string out;
  // An upper bound that also covers a partial last quantum: 7 characters reserve 6 bytes and make
  // 5.
  out.reserve(text.size() / 4 * 3 + 3);
  uint32_t quantum[4];
  // Sextets waiting in `quantum`, 0 to 3 at the top of the loop. Slots from n on are unset or left
  // over from the previous quantum, which is why flush reads only the first `have`.
  std::size_t n = 0;
  std::size_t i = 0;
  // "TWFu" gives 19, 22, 5, 46, which pack to 0x4D616E, the bytes "Man". "TQ" gives 19, 16, so v
  // is 0x4D0000 and only "M" is written. The low bits of a partial quantum's last sextet are
  // dropped unchecked, so "TR" decodes to "M" as well.
  auto flush = [&](std::size_t have) {
    // `have` sextets (2 to 4) make have - 1 bytes.
    const uint32_t v =
        quantum[0] << 18 | quantum[1] << 12 | (have > 2 ? quantum[2] << 6 : 0) | (have > 3 ? quantum[3] : 0);
    out.push_back(static_cast<char>(v >> 16));
    if (have > 2) out.push_back(static_cast<char>(v >> 8 & 0xff));
    if (have > 3) out.push_back(static_cast<char>(v & 0xff));
  };
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // Padding can only follow two or three sextets. After a whole quantum n is 0, so "TWFu="
      // fails at byte 4.
      if (!padded || n < 2) return Fail(Corrupt(i));
      // "xx==" or "xxx=": then only line breaks may follow.
      std::size_t need = 4 - n;
      // Starts at the "=" already seen, so that one counts towards `need`: two are wanted after
      // two sextets, one after three.
      std::size_t j = i;
      while (need > 0 && j < text.size()) {
        if (text[j] == '\r' || text[j] == '\n') {
          ++j;
          continue;
        }
        // "TQ=x" fails here at byte 3, whereas "TQ=" runs out of input and fails at its size, also
        // 3.
        if (text[j] != '=') return Fail(Corrupt(j));
        --need;
        ++j;
      }
      if (need > 0) return Fail(Corrupt(text.size()));
      // Padding ends the data, so two padded texts joined together do not decode: "TQ==TQ==" fails
      // at byte 4.
      for (; j < text.size(); ++j) {
        if (text[j] != '\r' && text[j] != '\n') return Fail(Corrupt(j));
      }
      flush(n);
      return out;
    }
    const int8_t v = table[static_cast<unsigned char>(c)];
    // Catches characters of the other alphabet too, which is what lets TryDecodeBase64 tell the
    // variants apart by trying them.
    if (v < 0) return Fail(Corrupt(i));
    quantum[n++] = static_cast<uint32_t>(v);
    if (n == 4) {
      flush(4);
      n = 0;
    }
  }
  // Also the way out for empty input, or input of line breaks alone: an empty string, not an
  // error.
  if (n == 0) return out;
  // Leftover sextets in padded mode mean that the "=" signs are missing. In unpadded mode a single
  // one is refused because its 6 bits cannot make a byte.
  if (padded || n == 1) return Fail(Corrupt(text.size()));
  flush(n);
  return out;
}

// Takes three bytes at a time and writes n + 1 characters for a group of n bytes, then fills up to
// four with "=" if padded. No line breaks are inserted, and empty input gives an empty string.
std::string EncodeBase64(std::string_view bytes, Alphabet alphabet, bool padded) {
  const std::string_view table = alphabet == Alphabet::kStd ? kStd : kURL;
  std::string out;
  // The exact padded length, every started group of three counting as four characters: 4 bytes
  // give 8. Unpadded output may come out up to two shorter.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    // The cast to unsigned char keeps bytes of 0x80 and above from being sign-extended over the
    // other bits of v.
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (n > 1) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (n > 2) v |= static_cast<unsigned char>(bytes[i + 2]);
    for (std::size_t k = 0; k < 4; ++k) {
      // For the single byte "M", n is 1 and v is 0x4D0000: k = 0 gives 19 ("T"), k = 1 gives 16
      // ("Q"), and k = 2 and 3 are padding, making "TQ==".
      if (k <= n) {
        // The shift is done before the mask, taking sextets from the top: by 18, 12, 6 and 0 bits.
        out.push_back(table[v >> (18 - 6 * k) & 63]);
      } else if (padded) {
        out.push_back('=');
      }
    }
  }
  return out;
}

// Not interchangeable with TryDecodeBase64, whose name differs only in the case of its first
// letter: this one trims, refuses blank input and never tries the URL-safe alphabet.
Result<std::string> tryDecodeBase64(std::string_view data) {
  std::size_t b = 0, e = data.size();
  while (b < e && IsSpace(data[b])) ++b;
  while (e > b && IsSpace(data[e - 1])) --e;
  if (b == e) return Fail(Error("empty base64 input"));
  std::string_view s = data.substr(b, e - b);
  // Text without "=" is settled here, whatever its length. "TQ==" fails at its first "=" and goes
  // on to the padded attempt. If both fail, the caller sees the padded attempt's error, with an
  // offset into the trimmed text.
  if (auto raw = DecodeBase64(s, Alphabet::kStd, false)) return raw;
  return DecodeBase64(s, Alphabet::kStd, true);
}

// Empty text has a length that is a multiple of 4 and succeeds with an empty string. The errors of
// the separate attempts, offsets included, are replaced by one fixed message.
Result<std::string> TryDecodeBase64(std::string_view text) {
  // The raw length decides, line breaks counted, and the other padding is not tried afterwards:
  // "TQ" is read as unpadded and "TQ==" as padded.
  const bool padded = text.size() % 4 == 0;
  if (auto r = DecodeBase64(text, Alphabet::kStd, padded)) return r;
  // Reached for text with "-" or "_" in it. The two alphabets are never mixed within one attempt,
  // so text holding both "+" and "_" fails in each.
  if (auto r = DecodeBase64(text, Alphabet::kURL, padded)) return r;
  return Fail(Error("invalid base64-encoded string"));
}

// Swaps characters one for one without decoding, so the length stays the same, "=" padding is
// kept, and input that is not base64 passes through without an error.
std::string urlSafe(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

}  // namespace zelk::convert
