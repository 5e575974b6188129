// The document the core really runs: the profile's parsed configuration with the user's kernel
// settings merged in, every remote-control surface of the kernel off, provider files confined
// to the profile's directory and the user's rules and groups injected; as YAML with its MD5,
// so an unchanged configuration need not be applied again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/common/async/future.h"
#include "app/common/error/error.h"
#include "app/models/derived/derived_state.h"

namespace zelk::app {

struct RealProfile {
  std::string md5;
  std::string yaml;
  bool operator==(const RealProfile&) const = default;
};

// A value of an unexpected shape in the document fails the whole build (a format error).
ui::Result<RealProfile> _makeRealProfileTask(const MakeRealProfileState& state);
// The same on a worker thread.
ui::Future<ui::Result<RealProfile>> makeRealProfileTask(MakeRealProfileState state);

}  // namespace zelk::app
