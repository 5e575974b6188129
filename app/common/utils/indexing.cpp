/*
 * Makes string keys that sort in list order, so an item can be placed between two others without
 * renaming them. A key is an integer part followed by an optional fraction. generateKeyBetween
 * validates both neighbours, then prefers a short key made by stepping the integer part, and falls
 * back to Midpoint on the fractions when no integer fits. generateNKeysBetween repeats the step
 * after the last key.
 */
#include "app/common/utils/indexing.h"

namespace zelk::ui {
namespace {

// The digits stand in ascending character order, so comparing keys as plain strings agrees with
// comparing their digits.
const std::string kDigits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

Error Invalid(const std::string& key) { return Error::Argument("Invalid order key: " + key); }

// The length counts the head: 'a' gives 2, 'b' 3 and 'z' 27, while 'Z' gives 2 and 'A' 27. Longer
// integers lie further from zero on either side, which keeps string order equal to numeric order.
int IntegerLength(char head) {
  if (head >= 'a' && head <= 'z') return head - 'a' + 2;
  if (head >= 'A' && head <= 'Z') return 'Z' - head + 2;
  return -1;
}

Result<std::string> IntegerPart(const std::string& key) {
  if (key.empty()) return Fail(Invalid(key));
  int n = IntegerLength(key[0]);
  if (n < 0) return Fail(Error::Argument(std::string("Invalid order key head: ") + key[0]));
  if (n > static_cast<int>(key.size())) return Fail(Invalid(key));
  return key.substr(0, n);
}

Result<void> Validate(const std::string& key) {
  // The smallest integer is refused as a whole key, since no valid key sorts before it; with a
  // fraction it is accepted.
  if (key == "A" + std::string(26, '0')) return Fail(Invalid(key));
  auto i = IntegerPart(key);
  if (!i) return Fail(i.error());
  for (char c : key) {
    if (kDigits.find(c) == std::string::npos) return Fail(Invalid(key));
  }
  std::string f = key.substr(i->size());
  // A fraction must not end in '0': no string fits between "a0" and "a00".
  if (!f.empty() && f.back() == '0') return Fail(Invalid(key));
  return {};
}

// Midpoint of two fractional parts; b absent means the end.
std::string Midpoint(const std::string& a, std::optional<std::string> b) {
  // Needs a < b, with neither ending in '0'; the result then does not end in '0' either.
  if (b && b->empty()) b.reset();
  if (b) {
    // Skips the common prefix, reading a as padded with zeros. For "" and "01" the prefix is "0",
    // and the rest is the midpoint of "" and "1", which gives "00V".
    size_t n = 0;
    while ((n < a.size() ? a[n] : '0') == (n < b->size() ? (*b)[n] : '\x01')) ++n;
    if (n > 0) return b->substr(0, n) + Midpoint(a.size() > n ? a.substr(n) : "", b->substr(n));
  }
  int da = a.empty() ? 0 : static_cast<int>(kDigits.find(a[0]));
  int db = b ? static_cast<int>(kDigits.find((*b)[0])) : static_cast<int>(kDigits.size());
  if (db - da > 1) {
    // Rounds up, so the digit lies strictly between da and db and is never '0': 0 and 62 give 31,
    // 'V'.
    return std::string(1, kDigits[(da + db + 1) / 2]);
  }
  // The first digits are neighbours. If b goes on, its first digit alone is above a and below b:
  // "1" and "25" give "2". Otherwise a's digit stays and the rest grows upward.
  if (b && b->size() > 1) return b->substr(0, 1);
  return std::string(1, kDigits[da]) + Midpoint(a.empty() ? "" : a.substr(1), std::nullopt);
}

// Adds one to an integer part, or gives nullopt after the largest. A carry out of the digits moves
// the head and so changes the length: "az" becomes "b00", "Yzz" becomes "Z0", and "Zz" becomes
// "a0".
std::optional<std::string> Increment(const std::string& x) {
  char head = x[0];
  std::string digs = x.substr(1);
  bool carry = true;
  for (int i = static_cast<int>(digs.size()) - 1; carry && i >= 0; --i) {
    size_t d = kDigits.find(digs[i]) + 1;
    if (d == kDigits.size()) {
      digs[i] = '0';
    } else {
      digs[i] = kDigits[d];
      carry = false;
    }
  }
  if (!carry) return std::string(1, head) + digs;
  if (head == 'Z') return std::string("a0");
  if (head == 'z') return std::nullopt;
  char h = static_cast<char>(head + 1);
  if (h > 'a') {
    digs.push_back('0');
  } else {
    digs.pop_back();
  }
  return std::string(1, h) + digs;
}

// The mirror of Increment, with nullopt below the smallest integer: "b00" becomes "az", "a0"
// becomes "Zz", and "Z0" becomes "Yzz".
std::optional<std::string> Decrement(const std::string& x) {
  char head = x[0];
  std::string digs = x.substr(1);
  bool borrow = true;
  for (int i = static_cast<int>(digs.size()) - 1; borrow && i >= 0; --i) {
    int d = static_cast<int>(kDigits.find(digs[i])) - 1;
    if (d == -1) {
      digs[i] = kDigits.back();
    } else {
      digs[i] = kDigits[d];
      borrow = false;
    }
  }
  if (!borrow) return std::string(1, head) + digs;
  if (head == 'a') return std::string("Z") + kDigits.back();
  if (head == 'A') return std::nullopt;
  char h = static_cast<char>(head - 1);
  if (h < 'Z') {
    digs.push_back(kDigits.back());
  } else {
    digs.pop_back();
  }
  return std::string(1, h) + digs;
}

}  // namespace

Result<std::string> generateKeyBetween(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (a) {
    if (auto v = Validate(*a); !v) return Fail(v.error());
  }
  if (b) {
    if (auto v = Validate(*b); !v) return Fail(v.error());
  }
  if (a && b && *a >= *b) {
    return Fail(Error::Argument("Second order key must be greater than the first: " + *a + ", " + *b));
  }
  if (!a) {
    if (!b) return std::string("a0");
    // Validate has already accepted the key, so its integer part can be read without a check.
    std::string ib = *IntegerPart(*b);
    std::string fb = b->substr(ib.size());
    if (ib == "A" + std::string(26, '0')) return ib + Midpoint("", fb);
    // True when b has a fraction: its bare integer part sorts just before it.
    if (ib < *b) return ib;
    auto res = Decrement(ib);
    if (!res) return Fail(Error::Argument("Invalid order key: " + *b));
    return *res;
  }
  std::string ia = *IntegerPart(*a);
  std::string fa = a->substr(ia.size());
  if (!b) {
    auto i = Increment(ia);
    return i ? *i : ia + Midpoint(fa, std::nullopt);
  }
  std::string ib = *IntegerPart(*b);
  std::string fb = b->substr(ib.size());
  if (ia == ib) return ia + Midpoint(fa, fb);
  auto i = Increment(ia);
  if (!i) return Fail(Error::Argument("Invalid order key: " + *a));
  // The next integer is either below b or b itself. "a0" and "a1V" give "a1"; "a0" and "a1" leave
  // no integer between, so a's fraction grows.
  if (*i < *b) return *i;
  return ia + Midpoint(fa, std::nullopt);
}

Result<std::vector<std::string>> generateNKeysBetween(size_t n) {
  std::vector<std::string> keys;
  keys.reserve(n);
  std::optional<std::string> previous;
  for (size_t i = 0; i < n; ++i) {
    auto key = generateKeyBetween(previous, std::nullopt);
    if (!key) return Fail(key.error());
    // Stored as a copy, because the next line moves the text into previous.
    keys.push_back(*key);
    previous = std::move(*key);
  }
  return keys;
}

}  // namespace zelk::ui
