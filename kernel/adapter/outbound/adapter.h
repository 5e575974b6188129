// The outbound side of an adapter: the shared ProxyAdapter contract plus what the outbound
// package itself needs of every adapter it wraps (its dialer options and how it resolves UDP
// destinations), and the interface of connections that keep a reference alive.
#pragma once

#include <memory>
#include <vector>

#include "kernel/api/adapters.h"
#include "kernel/common/context/context.h"
#include "kernel/component/dialer/options.h"

namespace zelk::outbound {

class ProxyAdapter : public api::ProxyAdapter, public std::enable_shared_from_this<ProxyAdapter> {
 public:
  // The options this adapter builds its dialer from.
  virtual std::vector<dialer::Option> DialOptions() const = 0;
  // Fills the metadata's destination IP from its host the way this outbound resolves.
  virtual netio::Task<Result<void>> ResolveUDP(Context ctx, api::MetadataPtr metadata) = 0;
};
using ProxyAdapterPtr = std::shared_ptr<ProxyAdapter>;

// Offered by connections that can keep an object alive for as long as they live (the
// AddRef interface; the class takes another name so its one operation can keep that one).
class RefAdder {
 public:
  virtual ~RefAdder() = default;
  virtual void AddRef(std::shared_ptr<const void> ref) = 0;
};

}  // namespace zelk::outbound
