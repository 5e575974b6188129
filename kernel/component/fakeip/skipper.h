// The fake-IP filter: which hosts get their real addresses instead of fake ones. In rule mode
// the first rule that matches the bare host decides ("real-ip" skips); otherwise the host
// matchers decide, as a blacklist (a match skips) or a whitelist (no match skips). Immutable
// after construction and read by many tasks at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kernel/api/enums.h"
#include "kernel/api/rule.h"

namespace zelk::fakeip {

// The target of a filter rule that asks for a real answer.
inline constexpr std::string_view kRealIPTarget = "real-ip";

struct Skipper {
  std::vector<api::RulePtr> Rules;
  std::vector<std::shared_ptr<const api::DomainMatcher>> Host;
  api::FilterMode Mode = api::FilterMode::BlackList;

  // True when the host must get a real answer.
  boost::asio::awaitable<bool> ShouldSkipped(std::string host) const;
};
using SkipperPtr = std::shared_ptr<const Skipper>;

}  // namespace zelk::fakeip
