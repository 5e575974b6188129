// A fresh ECH key set for a server: one X25519 configuration whose list clients are given
// (base64 in `ech-opts` or a DNS HTTPS record) and whose "ECH KEYS" text the server loads.
#pragma once

#include <string>
#include <string_view>

#include "kernel/common/errors/error.h"
#include "kernel/component/ech/config.h"
#include "kernel/component/ech/keys.h"

namespace zelk::ech {

struct GeneratedECHKeys {
  ConfigList List;      // an ECHConfigList of the one configuration
  std::string KeysPEM;  // the matching "ECH KEYS" block
};

// publicName is the name the outer ClientHello shows; "invalid ECH public name" when it is
// empty or longer than 255 bytes.
Result<GeneratedECHKeys> GenerateECHKeys(std::string_view publicName);

}  // namespace zelk::ech
