// The optional layer between a listener's socket and its handlers: ShadowTLS, Restls or JLS when
// enabled, TLSMirror or REALITY when its key is set, TLS when a certificate is configured, plain
// connections otherwise.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel/api/tunnel.h"
#include "kernel/common/netio/tcp.h"
#include "kernel/listener/common/listener.h"
#include "kernel/listener/config/auth_server.h"
#include "kernel/listener/inbound/addition.h"
#include "kernel/listener/inbound/listen.h"

namespace zelk::xhttp {
struct Config;
}

namespace zelk::listener::security {

// Whether WrapSecurity puts a layer over the listener (else it hands the listener back).
bool AddsLayer(const config::TLSServer& cfg);

// The listener to accept from. Errors: the key pair, ECH key and client CA loaders' own;
// "certificate is unavailable in reality", "client-auth is unavailable in reality", the
// REALITY builder's; "certificate is unavailable in restls", "reality is unavailable in
// restls", "client-auth is unavailable in restls", the Restls builder's; the same three for
// "jls" and the JLS builder's, and for "tlsmirror" and the TLSMirror builder's; and "client-auth is
// unavailable in this kernel's TLS server" (its TLS server asks no client for a certificate,
// so a policy that needs one is refused rather than silently ignored).
Result<std::shared_ptr<netio::TcpListener>> WrapSecurity(std::shared_ptr<netio::TcpListener> listener,
                                                         const config::TLSServer& cfg, const api::TunnelPtr& tunnel);

// The user that the JLS or else the ShadowTLS layer authenticated on an accepted connection.
std::optional<std::string> LayerUser(const netio::ConnPtr& conn);

// What a listener's streams arrive on for one address (TCP when not given), and what wraps
// them above the security layer (nothing when not given).
using OpenCarrier = std::function<Result<std::shared_ptr<netio::TcpListener>>(const std::string& addr)>;
using WrapCarrier =
    std::function<Result<std::shared_ptr<netio::TcpListener>>(std::shared_ptr<netio::TcpListener> secured)>;

// A TCP listener per address of the ","-joined list, each behind the layer of cfg, with its
// accept loop started; the first error closes what was opened before it.
Result<std::vector<std::shared_ptr<listener::common::StreamListener>>> ListenSecured(
    zelk::listener::inbound::ListenConfig& lc, const std::string& listen, const config::TLSServer& cfg,
    const api::TunnelPtr& tunnel, const listener::common::ConnHandler& handle, const OpenCarrier& open = nullptr,
    const WrapCarrier& outer = nullptr);

// A connection handler that also gets the listener's additions.
using AdditionsHandler = std::function<netio::Task<void>(
    netio::ConnPtr conn, std::shared_ptr<const zelk::listener::inbound::Additions> additions)>;
// ListenSecured for a protocol server, with WebSocket on `wsPath` and gRPC on `grpcService`
// when they are set, or XHTTP when `xhttpConfig` is given (and their protocols offered by TLS):
// without additions its traffic is named "DEFAULT-" + `kind`; the listeners close with the
// result. XHTTP's errors are its handler's ("invalid x-padding-bytes: %w" and the like).
Result<std::shared_ptr<listener::common::StreamListeners>> ServeSecured(
    zelk::listener::inbound::ListenConfig& lc, const std::string& listen, const config::TLSServer& cfg,
    const api::TunnelPtr& tunnel, zelk::listener::inbound::Additions additions, std::string_view kind,
    AdditionsHandler handle, std::string wsPath = {}, std::string grpcService = {},
    const xhttp::Config* xhttpConfig = nullptr);

}  // namespace zelk::listener::security
