// JSON text written straight into a string, for encoders on busy paths that would otherwise
// build a document tree only to dump it. The text is the compact dump of the same tree:
// strings escaped as the tree's dump escapes them with non-ASCII kept and invalid UTF-8
// replaced by U+FFFD, keys in the order written.
#pragma once

#include <charconv>
#include <concepts>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::jsontext {

// Appends s as a JSON string, quotes included.
void AppendString(std::string& out, std::string_view s);

template <std::integral T>
void AppendInt(std::string& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Appends an array of strings.
void AppendStrings(std::string& out, const std::vector<std::string>& items);

// The members of one object, written in order; End() closes it.
class Object {
 public:
  explicit Object(std::string& out) : out_(out) { out_ += '{'; }

  void Put(std::string_view key, std::string_view value) { AppendString(Key(key), value); }
  void Put(std::string_view key, const std::string& value) { AppendString(Key(key), value); }
  void Put(std::string_view key, const char* value) { AppendString(Key(key), value); }
  void Put(std::string_view key, bool value) { Key(key) += value ? "true" : "false"; }
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  void Put(std::string_view key, T value) {
    AppendInt(Key(key), value);
  }
  void Put(std::string_view key, const std::vector<std::string>& items) { AppendStrings(Key(key), items); }
  void PutNull(std::string_view key) { Key(key) += "null"; }
  // Writes the key and returns the text for the caller to write the value.
  std::string& Key(std::string_view key);
  void End() { out_ += '}'; }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace zelk::jsontext
