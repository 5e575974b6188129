// Where binary forms are read from and written to: a rule-set file embeds a domain set and
// goes on with its own data after it, so a reader consumes exactly its own bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kernel/common/errors/error.h"

namespace zelk::trie {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Fills `out` completely: "EOF" when no byte was left, "unexpected EOF" when some were.
  virtual Result<void> ReadFull(std::span<uint8_t> out) = 0;
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual Result<void> Write(std::span<const uint8_t> bytes) = 0;
};

// A source over bytes in memory; Rest() is what has not been read yet.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const uint8_t> bytes) : rest_(bytes) {}
  explicit MemorySource(std::string_view bytes) : rest_(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) {}
  Result<void> ReadFull(std::span<uint8_t> out) override;
  std::span<const uint8_t> Rest() const { return rest_; }

 private:
  std::span<const uint8_t> rest_;
};

// A sink that appends to a string.
class StringSink final : public ByteSink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  Result<void> Write(std::span<const uint8_t> bytes) override {
    out_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return {};
  }

 private:
  std::string& out_;
};

}  // namespace zelk::trie
