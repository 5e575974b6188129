// The country and ASN databases (MaxMind DB format) of the kernel home directory: one shared
// read-only reader each, opened on first use and reopened after a Reload; the country of an
// address (three kinds of country database) and its autonomous system.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kernel/common/errors/error.h"
#include "kernel/common/netio/addr.h"
#include "kernel/component/mmdb/database.h"

namespace zelk::mmdb {

enum class DatabaseKind : int {
  MaxMind = 0,      // records {"country": {"iso_code": "CN"}}
  SingGeoip = 1,    // "sing-geoip": the record is the code
  PrimeGeoip0 = 2,  // "Prime-geoip0": the record is a list of codes, or one code
};

DatabaseKind KindOf(std::string_view databaseType);

class IPReader {
 public:
  // Opens the file; the error tells why it is not a database.
  static Result<std::shared_ptr<const IPReader>> Open(const std::string& path);

  DatabaseKind Kind() const { return database_kind_; }
  const std::string& DatabaseType() const { return db_->DatabaseType(); }

  // The country codes of the address (4 or 16 bytes), possibly none. MaxMind codes are given
  // in lower case; the other kinds keep the case stored in the file.
  std::vector<std::string> LookupCode(std::span<const uint8_t> ip) const;
  std::vector<std::string> LookupCode(const netio::IPAddr& ip) const;

 private:
  IPReader(std::shared_ptr<const Database> db, DatabaseKind kind) : db_(std::move(db)), database_kind_(kind) {}
  std::shared_ptr<const Database> db_;
  DatabaseKind database_kind_;
};

class ASNReader {
 public:
  static Result<std::shared_ptr<const ASNReader>> Open(const std::string& path);

  const std::string& DatabaseType() const { return db_->DatabaseType(); }

  // (AS number in decimal, organisation). GeoLite2 records: ("0", "") without a record;
  // ipinfo records: ("", "") without one; unsupported database types: ("", "") and a warning.
  std::pair<std::string, std::string> LookupASN(std::span<const uint8_t> ip) const;
  std::pair<std::string, std::string> LookupASN(const netio::IPAddr& ip) const;

 private:
  explicit ASNReader(std::shared_ptr<const Database> db) : db_(std::move(db)) {}
  std::shared_ptr<const Database> db_;
};

// The shared readers. The first call after start or after a Reload opens the file found in the
// home directory (the country database: "Country.mmdb", "geoip.db" or "geoip.primedb"; the
// ASN database: "ASN.mmdb"); a file that does not open ends the process (status 1). A reader
// handed out stays valid for its holder after a reload; it closes with its last holder.
std::shared_ptr<const IPReader> IPInstance();
std::shared_ptr<const ASNReader> ASNInstance();

// Makes the next IPInstance / ASNInstance open its file again.
void ReloadIP();
void ReloadASN();

// True when the file opens as a MaxMind DB (metadata and tree size only).
bool Verify(const std::string& path);

}  // namespace zelk::mmdb
