#include "kernel/component/fakeip/skipper.h"

namespace zelk::fakeip {

boost::asio::awaitable<bool> Skipper::ShouldSkipped(std::string host) const {
  if (!Rules.empty()) {
    // The rules see a record with the host only, and no resolution, process lookup or
    // pass-rule check.
    api::Metadata metadata;
    metadata.Host = host;
    const api::RuleMatchHelper none;
    for (const auto& rule : Rules) {
      auto r = co_await rule->Match(metadata, none);
      if (r.Matched) co_return r.Adapter == kRealIPTarget;
    }
    co_return false;
  }
  bool matched = false;
  for (const auto& m : Host) {
    if (m->MatchDomain(host)) {
      matched = true;
      break;
    }
  }
  co_return Mode == api::FilterMode::WhiteList ? !matched : matched;
}

}  // namespace zelk::fakeip
