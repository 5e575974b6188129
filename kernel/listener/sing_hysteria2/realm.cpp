/*
 * Turns the inbound's `realm-opts` into the server's realm options, or into none, with the
 * rendezvous dialed through the tunnel by the `proxy` key.
 */
#include "kernel/listener/sing_hysteria2/realm.h"

#include "kernel/common/structure/decoder.h"
#include "kernel/listener/inner/inner.h"

namespace zelk::listener::sing_hysteria2 {

Result<std::optional<hysteria2::RealmOptions>> RealmOf(const structure::Value& realm_opts, api::TunnelPtr tunnel) {
  if (!realm_opts.IsMap()) return std::optional<hysteria2::RealmOptions>();
  RealmOption o;
  // Decoding comes before the enable check, so a malformed record is an error even when disabled.
  if (auto d = structure::InboundDecoder().Decode(realm_opts.AsMap(), &o); !d) return Fail(d.error());
  if (!o.Enable) return std::optional<hysteria2::RealmOptions>();
  auto realm = outbound::RealmOf(o, inner::TunnelDialer(std::move(tunnel), o.Proxy));
  if (!realm) return Fail(realm.error());
  return std::optional(std::move(*realm));
}

}  // namespace zelk::listener::sing_hysteria2
