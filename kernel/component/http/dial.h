// How a download reaches its server: the caller's dialer, else an in-process connection into
// the installed tunnel (routed by the rules, or carried by the named proxy), else, when the
// tunnel cannot take it, a direct connection.
#pragma once

#include <functional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "kernel/component/http/http.h"

namespace zelk::http {

netio::Task<Result<netio::ConnPtr>> DialForRequest(Context ctx, Option option, std::string address);

// How the kernel's own requests enter its tunnel: an in-process connection to "host:port"
// with proxy as the special proxy, served on a strand of ex. The configuration apply installs
// it (the inner listener's connection into the tunnel). None before the first apply, and when
// it fails the request goes out directly.
using TunnelDial = std::function<Result<netio::ConnPtr>(const boost::asio::any_io_executor& ex,
                                                        const std::string& address, const std::string& proxy)>;
void InstallTunnelDial(TunnelDial dial);

}  // namespace zelk::http
