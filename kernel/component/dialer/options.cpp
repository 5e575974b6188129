/*
 * Builds the dialer's option record from a list of setters. Each With function returns a closure
 * that holds its value and writes it when applyOptions runs the list over a fresh record, so the
 * order of the list decides which value stays.
 */
#include "kernel/component/dialer/options.h"

namespace zelk::dialer {
namespace {

class FuncDialer final : public NetDialer {
 public:
  explicit FuncDialer(NetDialFn fn) : fn_(std::move(fn)) {}
  netio::Task<Result<netio::ConnPtr>> DialContext(Context ctx, std::string network, std::string address) override {
    // Not a coroutine itself: it calls fn_ at once and hands back the task that fn_ made.
    return fn_(std::move(ctx), std::move(network), std::move(address));
  }

 private:
  NetDialFn fn_;
};

}  // namespace

NetDialerPtr NetDialerFunc(NetDialFn fn) { return std::make_shared<FuncDialer>(std::move(fn)); }

Option WithInterface(std::string name) {
  // Copies the captured name instead of moving it, so the same Option can be applied to several
  // records.
  return [name = std::move(name)](option& o) { o.interfaceName = name; };
}
Option WithAddrReuse(bool reuse) {
  return [reuse](option& o) { o.addrReuse = reuse; };
}
Option WithRoutingMark(int32_t mark) {
  return [mark](option& o) { o.routingMark = mark; };
}
Option WithResolver(resolver::ResolverPtr r) {
  return [r = std::move(r)](option& o) { o.resolver = r; };
}
Option WithPreferIPv4() {
  return [](option& o) { o.prefer = 4; };
}
Option WithPreferIPv6() {
  return [](option& o) { o.prefer = 6; };
}
Option WithOnlySingleStack(bool isIPv4) {
  return [isIPv4](option& o) { o.network = isIPv4 ? 4 : 6; };
}
Option WithTFO(bool tfo) {
  return [tfo](option& o) { o.tfo = tfo; };
}
Option WithMPTCP(bool mpTcp) {
  return [mpTcp](option& o) { o.mpTcp = mpTcp; };
}
Option WithNetDialer(NetDialerPtr d) {
  return [d = std::move(d)](option& o) { o.netDialer = d; };
}
Option WithOption(option record) {
  // Replaces the whole record, so setters placed before it lose their effect and those after it
  // still apply.
  return [record = std::move(record)](option& o) { o = record; };
}
Option WithOptions(std::vector<Option> options) {
  return [options = std::move(options)](option& o) {
    for (const auto& apply : options) apply(o);
  };
}

option applyOptions(const std::vector<Option>& options) {
  option o;
  for (const auto& apply : options) {
    // Calling an empty std::function would throw, so empty entries are skipped.
    if (apply) apply(o);
  }
  return o;
}

}  // namespace zelk::dialer
