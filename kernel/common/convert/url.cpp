/*
 * Splits URLs into components and prints them back, with one escaping table shared by both
 * directions. ParseURL peels the text from the outside in: fragment, scheme, query, then authority
 * and path, each decoded under the rules of its own Mode. The decoded forms serve the converters,
 * while the raw path and fragment are kept so that String can reproduce the original spelling. The
 * host keeps its port and brackets, which Hostname and Port split off on demand. Query strings
 * stay as raw text until ParseQuery turns them into ordered pairs.
 */
#include "kernel/common/convert/url.h"

#include <algorithm>

#include <fmt/format.h>

namespace zelk::convert {
namespace {

enum class Mode { kPath, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Gives -1 for a character that is no hex digit; Unescape tests for that before it combines two
// digits into a byte.
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a byte must be percent-escaped in the given component (RFC 3986 section 2).
bool ShouldEscape(char c, Mode mode) {
  if (IsAlnum(c)) return false;
  // Unescape also uses this list to decide which raw ASCII characters a host may contain, so a
  // character added here becomes legal in hosts as well.
  if (mode == Mode::kHost || mode == Mode::kZone) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case Mode::kPath:
          return c == '?';
        case Mode::kUserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent:
          return true;
        case Mode::kFragment:
          return false;
        default:
          // Only "/", "?" and "@" get here for a host or zone, since the other characters of this
          // group were passed above. They end up escaped.
          break;
      }
      break;
    default:
      break;
  }
  if (mode == Mode::kFragment) {
    switch (c) {
      case '!':
      case '(':
      case ')':
      case '*':
        return false;
      default:
        break;
    }
  }
  // What remains is escaped in every mode: blanks, "%", control characters and the bytes of
  // non-ASCII text.
  return true;
}

Result<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '%') {
      // Two characters must follow the "%", so "%4" at the end fails. The length test comes first
      // because it keeps the reads of the next two bytes inside the view.
      if (i + 2 >= s.size() || Unhex(s[i + 1]) < 0 || Unhex(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, 3);
        return Failf("invalid URL escape {:?}", std::string(bad));
      }
      // A first digit below 8 means an ASCII byte. In a host only "%25" may be written that way:
      // "%41" is refused, while "%E4" passes as part of a non-ASCII name. Zones are not bound by
      // this.
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return Failf("invalid URL escape {:?}", std::string(s.substr(i, 3)));
      }
      // For "%2F" this is 2 << 4 | 15 = 47, the slash.
      out.push_back(static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2])));
      i += 3;
      continue;
    }
    // Bytes from 0x80 up are let through, so host names in raw UTF-8 are accepted.
    if ((mode == Mode::kHost || mode == Mode::kZone) && static_cast<unsigned char>(c) < 0x80 && ShouldEscape(c, mode)) {
      return Failf("invalid character {:?} in host name", std::string(1, c));
    }
    out.push_back(mode == Mode::kQueryComponent && c == '+' ? ' ' : c);
    ++i;
  }
  return out;
}

std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == ' ' && mode == Mode::kQueryComponent) {
      out.push_back('+');
    } else if (ShouldEscape(c, mode)) {
      // The unsigned type keeps both table indexes between 0 and 15; a negative char would index
      // outside the table. Byte 0xE4 gives "%E4".
      const auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Whether a text written in a URL needs no re-escaping to be printed again.
bool ValidEncoded(std::string_view s, Mode mode) {
  // "%" passes without a look at the digits after it, so a true result does not prove that the
  // text decodes. EscapedPath therefore decodes it as well.
  for (char c : s) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '@':
      case '[':
      case ']':
      case '%':
        break;
      default:
        if (ShouldEscape(c, mode)) return false;
    }
  }
  return true;
}

// Accepts no port, a lone ":" or ":" with digits. The number's range is not checked, so ":99999"
// passes.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "%" is allowed here because Unescape checks its digits later, and "@" because ParseURL splits at
// the last one.
bool ValidUserinfo(std::string_view s) {
  static constexpr std::string_view kAllowed = "-._:~!$&'()*+,;=%@";
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return IsAlnum(c) || kAllowed.find(c) != std::string_view::npos; });
}

Result<std::string> ParseHost(std::string_view host) {
  if (host.starts_with('[')) {
    const auto close = host.rfind(']');
    if (close == std::string_view::npos) return Fail(Error("missing ']' in host"));
    std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) {
      return Failf("invalid port {:?} after host", std::string(colon_port));
    }
    // An IPv6 zone is introduced by an escaped percent sign and may hold other escapes.
    std::string_view inside = host.substr(0, close);
    std::string out;
    // "[fe80::1%25en0]:443" is decoded in three parts: "[fe80::1" as host, "%25en0" as zone and
    // "]:443" as host again, giving "[fe80::1%en0]:443". The zone needs its own mode because it
    // may escape ASCII characters that a host may not.
    if (const auto zone = inside.find("%25"); zone != std::string_view::npos) {
      auto a = Unescape(inside.substr(0, zone), Mode::kHost);
      if (!a) return a;
      auto b = Unescape(inside.substr(zone), Mode::kZone);
      if (!b) return b;
      out = *a + *b;
    } else {
      auto a = Unescape(inside, Mode::kHost);
      if (!a) return a;
      out = std::move(*a);
    }
    auto rest = Unescape(host.substr(close), Mode::kHost);
    if (!rest) return rest;
    return out + *rest;
  }
  if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colon_port = host.substr(colon);
    if (!ValidOptionalPort(colon_port)) {
      return Failf("invalid port {:?} after host", std::string(colon_port));
    }
  }
  return Unescape(host, Mode::kHost);
}

// The results are views into the argument, which must outlive them. "[::1]:443" gives "::1" and
// "443". For "[::1]" the last colon is followed by "1]", which is no port, so the text stays whole
// and only the brackets go.
std::pair<std::string_view, std::string_view> SplitHostPort(std::string_view host_port) {
  std::string_view host = host_port, port;
  if (const auto colon = host_port.rfind(':');
      colon != std::string_view::npos && ValidOptionalPort(host_port.substr(colon))) {
    host = host_port.substr(0, colon);
    port = host_port.substr(colon + 1);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {host, port};
}

}  // namespace

// An absent key and a key with an empty value look the same here; Has tells them apart.
std::string Query::Get(std::string_view key) const {
  for (const auto& [k, v] : pairs_) {
    if (k == key) return v;
  }
  return {};
}

std::vector<std::string> Query::All(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : pairs_) {
    if (k == key) out.push_back(v);
  }
  return out;
}

bool Query::Has(std::string_view key) const {
  return std::any_of(pairs_.begin(), pairs_.end(), [&](const auto& p) { return p.first == key; });
}

void Query::Del(std::string_view key) {
  std::erase_if(pairs_, [&](const auto& p) { return p.first == key; });
}

std::string Query::Encode() const {
  // Keys sorted; the values of one key keep their order.
  std::vector<std::size_t> order(pairs_.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts positions, since a const method cannot reorder the pairs. Comparing positions on equal
  // keys is needed because std::sort is not stable: "b=1&a=2&b=3" becomes "a=2&b=1&b=3".
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return pairs_[a].first != pairs_[b].first ? pairs_[a].first < pairs_[b].first : a < b;
  });
  std::string out;
  for (std::size_t i : order) {
    const auto& [k, v] = pairs_[i];
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(k);
    out.push_back('=');
    out += QueryEscape(v);
  }
  return out;
}

Query ParseQuery(std::string_view text, Error* first_error) {
  Query q;
  bool failed = false;
  // Keeps the first error only, and drops it when the caller passed no place for it.
  auto fail = [&](Error e) {
    if (!failed && first_error != nullptr) *first_error = std::move(e);
    failed = true;
  };
  while (!text.empty()) {
    std::string_view piece = text;
    // `text` moves past the piece before anything is checked, so the `continue` statements below
    // cannot meet the same piece again.
    if (const auto amp = text.find('&'); amp != std::string_view::npos) {
      piece = text.substr(0, amp);
      text.remove_prefix(amp + 1);
    } else {
      text = {};
    }
    if (piece.find(';') != std::string_view::npos) {
      fail(Error("invalid semicolon separator in query"));
      continue;
    }
    if (piece.empty()) continue;
    // A piece without "=" becomes a key with an empty value. Later "=" signs belong to the value:
    // "a=b=c" is "a" with "b=c".
    std::string_view k = piece, v;
    if (const auto eq = piece.find('='); eq != std::string_view::npos) {
      k = piece.substr(0, eq);
      v = piece.substr(eq + 1);
    }
    auto key = QueryUnescape(k);
    if (!key) {
      fail(std::move(key.error()));
      continue;
    }
    auto value = QueryUnescape(v);
    if (!value) {
      fail(std::move(value.error()));
      continue;
    }
    q.Add(std::move(*key), std::move(*value));
  }
  return q;
}

std::string UserInfo::String() const {
  std::string out = Escape(username, Mode::kUserPassword);
  // A password that is present but empty still prints its colon, so "user:" and "user" stay
  // distinct.
  if (password) {
    out.push_back(':');
    out += Escape(*password, Mode::kUserPassword);
  }
  return out;
}

std::string URL::Hostname() const { return std::string(SplitHostPort(host).first); }
std::string URL::Port() const { return std::string(SplitHostPort(host).second); }

std::string URL::EscapedPath() const {
  // The raw spelling is used only while it still decodes to `path`, so a changed `path` takes
  // effect. It preserves what decoding loses: "/a%2Fb" has the path "/a/b", which would otherwise
  // print as "/a/b".
  if (!raw_path.empty() && ValidEncoded(raw_path, Mode::kPath)) {
    if (auto p = Unescape(raw_path, Mode::kPath); p && *p == path) return raw_path;
  }
  // Escape would turn the star into "%2A".
  if (path == "*") return "*";
  return Escape(path, Mode::kPath);
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || user) {
      if (!host.empty() || !path.empty() || user) out += "//";
      if (user) out += user->String() + "@";
      if (!host.empty()) out += Escape(host, Mode::kHost);
    }
    const std::string p = EscapedPath();
    // Without this slash a relative path would run into the host name.
    if (!p.empty() && p[0] != '/' && !host.empty()) out.push_back('/');
    if (out.empty()) {
      // A first segment with a colon would read as a scheme.
      if (const auto colon = p.find(':');
          colon != std::string::npos && p.substr(0, colon).find('/') == std::string::npos) {
        out += "./";
      }
    }
    out += p;
  }
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) {
    // Unlike the path, the raw fragment is not compared with `fragment`. Code that changes
    // `fragment` must clear or update `raw_fragment` too, or the old text is printed.
    if (!raw_fragment.empty() && ValidEncoded(raw_fragment, Mode::kFragment)) {
      out += "#" + raw_fragment;
    } else {
      out += "#" + Escape(fragment, Mode::kFragment);
    }
  }
  return out;
}

Result<URL> ParseURL(std::string_view text) {
  URL u;
  std::string_view rest = text;
  std::string_view frag;
  bool has_frag = false;
  // The fragment goes first, so that a "?", ":" or "/" inside a link's name is not taken for URL
  // structure.
  if (const auto hash = text.find('#'); hash != std::string_view::npos) {
    rest = text.substr(0, hash);
    frag = text.substr(hash + 1);
    has_frag = true;
  }
  if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return Fail(Error("invalid control character in URL"));
  }
  // Scheme: a letter, then letters, digits, "+", "-" or ".", up to a colon.
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail(Error("missing protocol scheme"));
      u.scheme = std::string(rest.substr(0, i));
      std::transform(u.scheme.begin(), u.scheme.end(), u.scheme.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      rest.remove_prefix(i + 1);
    }
    break;
  }
  if (rest.ends_with('?') && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (const auto q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    // After a scheme, text that does not start with "/" is kept undecoded: "mailto:x" has the
    // opaque part "x" and neither host nor path.
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      rest = {};
    } else if (const auto colon = rest.find(':');
               colon != std::string_view::npos && rest.substr(0, colon).find('/') == std::string_view::npos) {
      return Fail(Error("first path segment in URL cannot contain colon"));
    }
  }
  if (u.opaque.empty() && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    std::string_view host_part = authority;
    // Splitting at the last "@" allows a raw "@" in the password: "u:p@q@host" has the user info
    // "u:p@q" and the host "host".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view info = authority.substr(0, at);
      host_part = authority.substr(at + 1);
      if (!ValidUserinfo(info)) return Fail(Error("invalid userinfo"));
      UserInfo user;
      std::string_view name = info;
      // The first colon separates, so a password may contain more of them. `user.password` is set
      // only when a colon exists, which convertSS uses to recognise user info that is still
      // base64.
      if (const auto colon = info.find(':'); colon != std::string_view::npos) {
        name = info.substr(0, colon);
        auto password = Unescape(info.substr(colon + 1), Mode::kUserPassword);
        if (!password) return Fail(std::move(password.error()));
        user.password = std::move(*password);
      }
      auto username = Unescape(name, Mode::kUserPassword);
      if (!username) return Fail(std::move(username.error()));
      user.username = std::move(*username);
      u.user = std::move(user);
    }
    auto host = ParseHost(host_part);
    if (!host) return Fail(std::move(host.error()));
    u.host = std::move(*host);
  }
  if (u.opaque.empty()) {
    auto path = Unescape(rest, Mode::kPath);
    if (!path) return Fail(std::move(path.error()));
    u.path = std::move(*path);
    u.raw_path = std::string(rest);
  }
  if (has_frag) {
    auto f = Unescape(frag, Mode::kFragment);
    if (!f) return Fail(std::move(f.error()));
    u.fragment = std::move(*f);
    u.raw_fragment = std::string(frag);
  }
  return u;
}

// Here "+" stays a plus sign; only the query form turns it into a blank.
Result<std::string> PathUnescape(std::string_view text) { return Unescape(text, Mode::kPath); }
Result<std::string> QueryUnescape(std::string_view text) { return Unescape(text, Mode::kQueryComponent); }
std::string QueryEscape(std::string_view text) { return Escape(text, Mode::kQueryComponent); }

}  // namespace zelk::convert
