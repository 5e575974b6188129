// One hosts entry: fixed addresses, or an alias naming another domain.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kernel/common/errors/error.h"
#include "kernel/common/netio/addr.h"

namespace zelk::resolver {

struct HostValue {
  bool IsDomain = false;
  std::vector<netio::IPAddr> IPs;  // address form: never empty
  std::string Domain;              // alias form: the target

  // One of the addresses, uniformly at random; "value type is error" for an alias.
  Result<netio::IPAddr> RandIP() const;
  friend bool operator==(const HostValue&, const HostValue&) = default;
};

// From the texts of one configuration value: one text is an address or an alias, several
// texts must all be addresses. "value is empty" for none.
Result<HostValue> NewHostValue(const std::vector<std::string>& texts);
// The address form (IPv4-mapped IPv6 addresses kept as IPv4); "ip list is empty" for none.
Result<HostValue> NewHostValueByIPs(std::vector<netio::IPAddr> ips);
// The alias form, with the dots at both ends removed; "invalid domain" unless the rest still
// has two labels.
Result<HostValue> NewHostValueByDomain(std::string_view domain);

}  // namespace zelk::resolver
