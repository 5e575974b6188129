// Process-wide state of the initialisation, shared by the settings readers and the Init
// operations.
#pragma once

#include <atomic>

namespace zelk::geodata::detail {

struct UsageFlags {
  std::atomic<bool> geoSite{false};
  std::atomic<bool> geoIP{false};
  std::atomic<bool> asn{false};
};
UsageFlags& Usage();

}  // namespace zelk::geodata::detail
