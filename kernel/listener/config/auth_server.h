// The settings a local proxy listener (HTTP, SOCKS, mixed) is started with.
#pragma once

#include <string>

#include "kernel/listener/auth/auth.h"

namespace zelk::listener::config {

struct AuthServer {
  bool Enable = false;
  // The address text to listen on.
  std::string Listen;
  // Where the current user table comes from; nullptr asks no client for credentials.
  auth::AuthStorePtr AuthStore;
};

}  // namespace zelk::listener::config
