// The URL reading that share links are taken apart with: the generic RFC 3986 layout (scheme,
// user-info, host, port, path, query, fragment), with the escaping rules of each component, and
// query strings as ordered lists of key and value pairs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/common/errors/error.h"

namespace zelk::convert {

// Ordered key and value pairs of a query string; a key may repeat.
class Query {
 public:
  // The first value of the key, empty when absent.
  std::string Get(std::string_view key) const;
  std::vector<std::string> All(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Add(std::string key, std::string value) { pairs_.emplace_back(std::move(key), std::move(value)); }
  void Del(std::string_view key);
  // "k=v&..." with the keys sorted and both sides escaped as query components.
  std::string Encode() const;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Splits at "&", each piece at its first "=", both sides unescaped ("+" is a blank). A piece
// with ";" or a bad escape is left out and reported by the first error; the rest is kept.
Query ParseQuery(std::string_view text, Error* first_error = nullptr);

struct UserInfo {
  std::string username;
  std::optional<std::string> password;
  // user[:password] escaped again the way a URL prints it.
  std::string String() const;
};

struct URL {
  std::string scheme;  // lower case
  std::string opaque;
  std::optional<UserInfo> user;
  std::string host;      // as written (unescaped), with the port and IPv6 brackets
  std::string path;      // unescaped
  std::string raw_path;  // as written
  bool force_query = false;
  std::string raw_query;
  std::string fragment;  // unescaped
  std::string raw_fragment;

  // The host without port and brackets.
  std::string Hostname() const;
  // The port text, empty when there is none.
  std::string Port() const;
  Query QueryValues() const { return ParseQuery(raw_query); }
  std::string EscapedPath() const;
  std::string String() const;
};

// Absolute URLs and references alike.
Result<URL> ParseURL(std::string_view text);

// Percent-decoding of a path or query component.
Result<std::string> PathUnescape(std::string_view text);
Result<std::string> QueryUnescape(std::string_view text);
std::string QueryEscape(std::string_view text);

}  // namespace zelk::convert
