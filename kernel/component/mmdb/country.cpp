/*
 * Maps an address to a list of lists or country codes, with the record layout chosen by the
 * database type. Open settles the kind once and the reader keeps it, so a lookup only switches on
 * it.
 */
#include <algorithm>
#include <cctype>

#include "kernel/component/mmdb/mmdb.h"

namespace zelk::mmdb {

DatabaseKind KindOf(std::string_view databaseType) {
  if (databaseType == "sing-geoip") return DatabaseKind::SingGeoip;
  if (databaseType == "Prime-geoip0") return DatabaseKind::PrimeGeoip0;
  // An unknown type is read as MaxMind too; its records then give nothing unless they hold
  // country/iso_code.
  return DatabaseKind::MaxMind;
}

Result<std::shared_ptr<const IPReader>> IPReader::Open(const std::string& path) {
  auto db = Database::Open(path);
  if (!db) return Fail(db.error());
  const DatabaseKind kind = KindOf((*db)->DatabaseType());
  return std::shared_ptr<const IPReader>(new IPReader(std::move(*db), kind));
}

std::vector<std::string> IPReader::LookupCode(std::span<const uint8_t> ip) const {
  auto record = db_->Lookup(ip);
  if (!record) return {};
  switch (database_kind_) {
    case DatabaseKind::MaxMind: {
      auto code = db_->String(*record, {"country", "iso_code"});
      if (!code || code->empty()) return {};
      // Only this layout is lowercased, so "US" becomes "us"; the other two return their texts as
      // stored.
      std::transform(code->begin(), code->end(), code->begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      return {std::move(*code)};
    }
    case DatabaseKind::SingGeoip: {
      // The empty path reads the record itself, which is a bare text here.
      auto code = db_->String(*record, {});
      if (!code || code->empty()) return {};
      return {std::move(*code)};
    }
    case DatabaseKind::PrimeGeoip0:
      return db_->Texts(*record).value_or(std::vector<std::string>{});
  }
  return {};
}

std::vector<std::string> IPReader::LookupCode(const netio::IPAddr& ip) const {
  auto bytes = AddressBytes(ip);
  return LookupCode(std::span<const uint8_t>(bytes));
}

}  // namespace zelk::mmdb
