// The core service of the UI's tests: the real core binary as the UI's own child, on a socket
// path of this test process.
#pragma once

#include <unistd.h>

#include <string>

#include "app/core/service/core_service.h"
#include "kernel/common/testing/tree_paths.h"

namespace zelk::app::testing {

inline CoreServiceOptions RealCoreOptions(CoreEventManager& events, const std::string& name) {
  CoreServiceOptions o;
  o.socketPath = "/tmp/ZelkCloudSocket_" + name + std::to_string(::getpid()) + ".sock";
  o.corePath = ::zelk::testing::ProgramPath("ZelkCloudCore");
  o.hasHelperService = false;
  o.events = &events;
  return o;
}

}  // namespace zelk::app::testing
