// Provider entries for tests: a mapping written as YAML, and the names of parsed proxies.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/api/adapters.h"
#include "kernel/common/structure/value.h"

namespace zelk::adapter::provider::testing {

inline structure::Map Entry(std::string_view yaml) {
  auto v = structure::ParseYaml(yaml);
  EXPECT_TRUE(v && v->IsMap()) << yaml;
  return v && v->IsMap() ? v->AsMap() : structure::Map{};
}

inline std::string Names(const std::vector<api::ProxyPtr>& proxies) {
  std::string out;
  for (const auto& p : proxies) out += (out.empty() ? "" : ",") + p->Name();
  return out;
}

}  // namespace zelk::adapter::provider::testing
