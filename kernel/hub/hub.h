// Package hub: a parsed configuration made live, the control servers first and then the
// kernel's apply sequence.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "kernel/config/config.h"
#include "kernel/hub/route/server.h"

namespace zelk::hub {

// The control servers' settings of a configuration: the controller section, the TLS section's
// key pair and client-certificate settings, and the debug switch of the log level.
route::Config routeConfig(const config::Config& cfg);

// Sets the web UI directory when the configuration names one (an empty one leaves it as it
// was), then re-creates the control servers on ex.
route::ServersBound applyRoute(const config::Config& cfg, boost::asio::any_io_executor ex);

// applyRoute on the kernel's executor, then the executor's apply sequence (forced), whose new
// groups take the `carried` choices before the tunnel sees them. Never fails as a whole: it
// completes once the control servers have bound their addresses too, and gives the first
// control server that could not start.
boost::asio::awaitable<std::optional<Error>> ApplyConfig(std::shared_ptr<const config::Config> cfg,
                                                         std::map<std::string, std::string> carried = {});

}  // namespace zelk::hub
