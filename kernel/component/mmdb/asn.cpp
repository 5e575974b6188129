/*
 * Turns an address into a pair of texts, the AS number and the organization's name. The database's
 * type string, compared on each lookup, picks which record fields are read. The IPAddr overload
 * converts the address to raw bytes and hands them to the span overload.
 */
#include "kernel/common/log/log.h"
#include "kernel/component/mmdb/mmdb.h"

namespace zelk::mmdb {

Result<std::shared_ptr<const ASNReader>> ASNReader::Open(const std::string& path) {
  auto db = Database::Open(path);
  if (!db) return Fail(db.error());
  return std::shared_ptr<const ASNReader>(new ASNReader(std::move(*db)));
}

std::pair<std::string, std::string> ASNReader::LookupASN(std::span<const uint8_t> ip) const {
  const std::string& type = db_->DatabaseType();
  if (type == "GeoLite2-ASN" || type == "DBIP-ASN-Lite (compat=GeoLite2-ASN)") {
    auto record = db_->Lookup(ip);
    // A miss gives "0" here, the same as a record without a number, while the branch below gives
    // an empty text for both.
    if (!record) return {"0", ""};
    // The field is 32 bits wide; a larger number does not decode and counts as absent.
    auto number = db_->Unsigned(*record, {"autonomous_system_number"});
    if (number && *number > UINT32_MAX) number.reset();
    return {std::to_string(number.value_or(0)), db_->String(*record, {"autonomous_system_organization"}).value_or("")};
  }
  if (type == "ipinfo generic_asn_free.mmdb") {
    auto record = db_->Lookup(ip);
    if (!record) return {"", ""};
    std::string asn = db_->String(*record, {"asn"}).value_or("");
    // "AS64500" -> "64500"; a shorter text has no number.
    return {asn.size() >= 2 ? asn.substr(2) : std::string(), db_->String(*record, {"name"}).value_or("")};
  }
  // Open accepts a file of any type, so an unknown one shows up only here.
  log::Warnln("Unsupported ASN type: {}", type);
  return {"", ""};
}

std::pair<std::string, std::string> ASNReader::LookupASN(const netio::IPAddr& ip) const {
  auto bytes = AddressBytes(ip);
  return LookupASN(std::span<const uint8_t>(bytes));
}

}  // namespace zelk::mmdb
