/*
 * Adapts a resolver::ResolverPtr to the tunnel's Resolver interface: ResolveIP hands its context
 * and host, together with the stored resolver, to resolver::ResolveIPWithResolver and returns that
 * task.
 */
#include "kernel/tunnel/facade_resolver.h"

namespace zelk::tunnel {
namespace {

class FacadeResolver final : public Resolver {
 public:
  explicit FacadeResolver(resolver::ResolverPtr r) : r_(std::move(r)) {}
  netio::Task<Result<netio::IPAddr>> ResolveIP(Context ctx, std::string host) override {
    return resolver::ResolveIPWithResolver(std::move(ctx), std::move(host), r_);
  }

 private:
  resolver::ResolverPtr r_;
};

}  // namespace

ResolverPtr NewFacadeResolver(resolver::ResolverPtr r) { return std::make_shared<FacadeResolver>(std::move(r)); }

}  // namespace zelk::tunnel
