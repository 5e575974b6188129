// What every typed inbound is built on: the listen address and port list of its entry (one
// socket, or pair, per port), its name, rule set and proxy as metadata additions, its listen
// configuration and its user store.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "kernel/common/netio/addr.h"
#include "kernel/listener/auth/auth.h"
#include "kernel/listener/inbound/addition.h"
#include "kernel/listener/inbound/listen.h"
#include "kernel/listener/typed/option.h"

namespace zelk::listener::typed {

struct PortRange {
  uint16_t Start = 0;
  uint16_t End = 0;
  friend bool operator==(const PortRange&, const PortRange&) = default;
};

// At most 28 ranges separated by "," or "/", each a port or start-end (swapped when written
// backwards), in written order. Errors: "intRanges error, too many ranges to use, maximum
// support 28 ranges", "invalid range: %s" (also for a port above 65535).
Result<std::vector<PortRange>> ParsePortList(std::string_view text);

// An IP address literal; "invalid IP address: %s" otherwise.
Result<netio::IPAddr> ParseIPText(std::string_view text);

class Base {
 public:
  // Writes "0.0.0.0" into an empty option.Listen first, so the record compares as normalised.
  // Errors: the address parser's for listen, the port list's for port.
  static Result<Base> New(BaseOption& option);

  const std::string& Name() const { return name_; }
  // One address per port of the list ("host:port", IPv6 in brackets), or the host with port
  // 0 when the list is empty.
  const std::vector<std::string>& Addresses() const { return addresses_; }
  // The addresses joined by ",".
  std::string RawAddress() const;
  // WithInName, WithSpecialRules, WithSpecialProxy, in this order.
  zelk::listener::inbound::Additions Additions() const;
  // Sockets on `ex`, with the entry's routing mark.
  std::shared_ptr<zelk::listener::inbound::ListenConfig> ListenConfig(const boost::asio::any_io_executor& ex) const;

 private:
  std::string name_;
  std::string special_rules_;
  std::string special_proxy_;
  int routing_mark_ = 0;
  std::vector<std::string> addresses_;
};

// Key absent: the kernel-wide store; an empty list: a store that asks nobody; users: a new
// store with exactly them.
listener::auth::AuthStorePtr GetAuthStore(const AuthUsers& users);

// The registry's text for several failures: their messages, one per line.
Result<void> JoinErrors(std::vector<Error> errors);

}  // namespace zelk::listener::typed
