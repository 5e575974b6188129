// One open MaxMind DB file (memory-mapped, read-only): its type, the record of an address and
// typed reads inside that record. Lookups may run on many threads at once.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/common/errors/error.h"
#include "kernel/common/netio/addr.h"

namespace zelk::mmdb {

class Database {
 public:
  // Where an address's record starts in the data section.
  struct Record {
    uint32_t offset = 0;
  };

  // Opens and checks the metadata and the search tree's size; the error carries the reason.
  static Result<std::shared_ptr<const Database>> Open(const std::string& path);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // The metadata field `database_type`.
  const std::string& DatabaseType() const { return database_type_; }

  // ip: 4 bytes (IPv4) or 16 bytes (IPv6; an IPv4-mapped address is looked up as IPv4).
  // Nothing for an address without a record, of another length, or on a lookup error.
  std::optional<Record> Lookup(std::span<const uint8_t> ip) const;
  std::optional<Record> Lookup(const netio::IPAddr& ip) const;

  // The value under the map keys of `path` (empty path: the record itself), when it has the
  // asked type. Unsigned reads accept every unsigned width and non-negative int32 that fit.
  std::optional<std::string> String(Record r, std::initializer_list<const char*> path) const;
  std::optional<uint64_t> Unsigned(Record r, std::initializer_list<const char*> path) const;
  // The record itself as texts: a list gives its text elements in order (others skipped), a
  // text gives itself; anything else nothing.
  std::optional<std::vector<std::string>> Texts(Record r) const;

 private:
  struct Handle;
  explicit Database(std::unique_ptr<Handle> h);
  std::unique_ptr<Handle> h_;
  std::string database_type_;
};

// The four or sixteen bytes of an address.
std::vector<uint8_t> AddressBytes(const netio::IPAddr& ip);

}  // namespace zelk::mmdb
