// The server half of the AnyTLS preamble: the first read of a carrier must hold the password
// digest and the padding length, and the padding itself follows in the same read.
#pragma once

#include <optional>
#include <span>

#include "kernel/transport/anytls/client.h"

namespace zelk::anytls {

struct ServerPreamble {
  PasswordDigest digest;
  size_t length = 0;  // digest, length field and padding: where the session's frames start
};

// Nothing when the bytes are too few for the digest, the length or the padding it names.
std::optional<ServerPreamble> ParsePreamble(std::span<const std::byte> first);

}  // namespace zelk::anytls
