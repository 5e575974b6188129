/*
 * Resolves the interface, settles on one address family, then asks the interface for an address of
 * that family and adds the caller's port.
 */
#include "kernel/component/dialer/local_addr.h"

#include "kernel/api/metadata.h"
#include "kernel/component/iface/iface.h"

namespace zelk::dialer {

netio::Task<Result<netio::Addr>> LookupLocalAddrFromIfaceName(std::string ifaceName, std::string network,
                                                              std::optional<netio::IPAddr> destination, uint16_t port) {
  auto i = co_await iface::ResolveInterface(ifaceName);
  if (!i) co_return Fail(i.error());
  if (destination) destination = api::Unmap(*destination);
  bool v4;
  if (network == "tcp4" || network == "udp4") {
    v4 = true;
  } else if (network == "tcp6" || network == "udp6") {
    v4 = false;
  } else {
    v4 = !destination || !destination->is_v6();
  }
  auto prefix = v4 ? (*i)->PickIPv4Addr(destination) : (*i)->PickIPv6Addr(destination);
  if (!prefix) co_return Fail(prefix.error());
  if (network.starts_with("tcp")) co_return netio::Addr::FromIP("tcp", prefix->Addr, port);
  if (network.starts_with("udp")) co_return netio::Addr::FromIP("udp", prefix->Addr, port);
  // Reached only after the interface and address were found, so a missing interface is reported
  // ahead of an unsupported network.
  co_return Fail(iface::ErrAddrNotFound());
}

}  // namespace zelk::dialer
