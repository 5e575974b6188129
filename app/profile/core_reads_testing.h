// Test support: what the core makes of a document file written at rest.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "core/configcrypt/config_crypt.h"

namespace zelk::app::testing {

inline std::string CoreReads(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string bytes = ss.str();
  core::Bytes plain = core::decryptConfig(core::Bytes(bytes.begin(), bytes.end()));
  return std::string(plain.begin(), plain.end());
}

}  // namespace zelk::app::testing
