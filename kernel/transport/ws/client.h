// The client side of the WebSocket transport: the upgrade handshake (optionally inside TLS),
// early data carried in the handshake request, and the bare HTTP-upgrade mode.
#pragma once

#include <optional>
#include <string>

#include "kernel/common/context/context.h"
#include "kernel/common/netio/conn.h"
#include "kernel/transport/ws/config.h"

namespace zelk::ws {

// The "ed" rule: a Path query "ed=<n>" turns into MaxEarlyData n carried in
// "Sec-WebSocket-Protocol", and leaves the path. Anything else leaves config as it was.
void ApplyEarlyDataPath(WebsocketConfig& config);

// The client entry. With early data (after the "ed" rule) the handshake waits for the first
// write and carries its first bytes; otherwise it runs now, bounded by ctx. On an error conn
// is left to the caller.
netio::Task<Result<netio::ConnPtr>> StreamWebsocketConn(Context ctx, netio::ConnPtr conn, WebsocketConfig config);

// The handshake itself; early_data is the encoded text that goes into the request.
netio::Task<Result<netio::ConnPtr>> StreamWebsocketHandshake(Context ctx, netio::ConnPtr conn, WebsocketConfig config,
                                                             std::optional<std::string> early_data);

// The client connection whose handshake runs inside its first write (config.MaxEarlyData > 0).
netio::ConnPtr NewEarlyDataConn(netio::ConnPtr underlay, WebsocketConfig config);

// The User-Agent line of handshake requests whose headers bring none.
inline constexpr std::string_view kDefaultUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36";

}  // namespace zelk::ws
