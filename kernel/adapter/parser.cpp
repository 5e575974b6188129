/*
 * Turns one configuration entry into a ready proxy. ParseProxy reads the entry's type, finds the
 * matching row in a constant table and calls that row's builder, an instance of one template that
 * decodes the entry into the kind's option record and passes it to the kind's constructor. The
 * resulting adapter is then wrapped from the inside out: multiplexing if asked for, the
 * once-closing wrapper, and the proxy itself. The first error at any step ends the parse and is
 * returned to the caller.
 */
#include "kernel/adapter/parser.h"

#include <string_view>
#include <type_traits>
#include <utility>

#include "kernel/adapter/outbound/anytls/anytls.h"
#include "kernel/adapter/outbound/auto_close.h"
#include "kernel/adapter/outbound/direct.h"
#include "kernel/adapter/outbound/dns.h"
#include "kernel/adapter/outbound/gostrelay/gost_relay.h"
#include "kernel/adapter/outbound/http/http.h"
#include "kernel/adapter/outbound/hysteria/hysteria.h"
#include "kernel/adapter/outbound/hysteria2/hysteria2.h"
#include "kernel/adapter/outbound/masque/masque.h"
#include "kernel/adapter/outbound/mieru/mieru.h"
#include "kernel/adapter/outbound/mux_outbound.h"
#include "kernel/adapter/outbound/openvpn/openvpn.h"
#include "kernel/adapter/outbound/reject.h"
#include "kernel/adapter/outbound/rematch.h"
#include "kernel/adapter/outbound/shadowquic/shadowquic.h"
#include "kernel/adapter/outbound/shadowsocks/shadowsocks.h"
#include "kernel/adapter/outbound/snell/snell.h"
#include "kernel/adapter/outbound/socks5/socks5.h"
#include "kernel/adapter/outbound/ssh/ssh.h"
#include "kernel/adapter/outbound/ssr/ssr.h"
#include "kernel/adapter/outbound/sudoku/sudoku.h"
#include "kernel/adapter/outbound/tailscale/tailscale.h"
#include "kernel/adapter/outbound/trojan/trojan.h"
#include "kernel/adapter/outbound/trusttunnel/trusttunnel.h"
#include "kernel/adapter/outbound/tuic/tuic.h"
#include "kernel/adapter/outbound/vless/vless.h"
#include "kernel/adapter/outbound/vmess/vmess.h"
#include "kernel/adapter/outbound/wireguard/wireguard.h"
#include "kernel/adapter/outbound/zerotier/zerotier.h"
#include "kernel/adapter/proxy.h"
#include "kernel/common/structure/decoder.h"

namespace zelk::adapter {
namespace {

using BuildFn = Result<outbound::ProxyAdapterPtr> (*)(const structure::Map& mapping, const proxyOption& option);

// Decodes the entry into the kind's record over the caller's values and calls its constructor,
// which returns the adapter or a Result of it.
template <class Option, auto New>
Result<outbound::ProxyAdapterPtr> Build(const structure::Map& mapping, const proxyOption& po) {
  // Each option record used here must have the three fields set below, or its table row does not
  // compile. They are filled before decoding, so the decoder works on a record that already
  // carries the caller's values.
  Option option;
  option.DialerForAPI = po.DialerForAPI;
  option.TunnelForAPI = po.TunnelForAPI;
  option.ProviderName = po.ProviderName;
  // Decoding comes before construction, so an entry with a missing or wrongly typed field is
  // refused without the constructor being called.
  if (auto r = structure::ProxyDecoder().Decode(mapping, &option); !r) {
    return Fail(std::move(r.error()));
  }
  auto made = New(std::move(option));
  // Chosen at compile time by the constructor's return type: a result has has_value and may carry
  // an error, while a plain pointer has no such member and is converted directly.
  if constexpr (requires { made.has_value(); }) {
    if (!made) return Fail(std::move(made.error()));
    return outbound::ProxyAdapterPtr(std::move(*made));
  } else {
    return outbound::ProxyAdapterPtr(std::move(made));
  }
}

// One row of the table: the exact text of an entry's type and the function that builds that kind.
struct OutboundKind {
  std::string_view type;
  BuildFn build;  // nullptr: the protocol's outbound is not built yet
};

// Every outbound type name; a protocol gets its builder here when its outbound exists.
constexpr OutboundKind kKinds[] = {
    {"ss", &Build<outbound::shadowsocks::ShadowSocksOption, &outbound::shadowsocks::NewShadowSocks>},
    {"ssr", &Build<outbound::ShadowSocksROption, &outbound::NewShadowSocksR>},
    {"snell", &Build<outbound::SnellOption, &outbound::NewSnell>},
    {"socks5", &Build<outbound::Socks5Option, &outbound::NewSocks5>},
    {"http", &Build<outbound::HttpOption, &outbound::NewHttp>},
    {"vmess", &Build<outbound::VmessOption, &outbound::NewVmess>},
    {"vless", &Build<outbound::vless::VlessOption, &outbound::vless::NewVless>},
    {"trojan", &Build<outbound::TrojanOption, &outbound::NewTrojan>},
    {"hysteria", &Build<outbound::HysteriaOption, &outbound::NewHysteria>},
    {"hysteria2", &Build<outbound::Hysteria2Option, &outbound::NewHysteria2>},
    {"tuic", &Build<outbound::TuicOption, &outbound::NewTuic>},
    {"ssh", &Build<outbound::SshOption, &outbound::NewSsh>},
    {"mieru", &Build<outbound::MieruOption, &outbound::NewMieru>},
    {"anytls", &Build<outbound::AnyTLSOption, &outbound::NewAnyTLS>},
    {"sudoku", &Build<outbound::SudokuOption, &outbound::NewSudoku>},
    {"trusttunnel", &Build<outbound::TrustTunnelOption, &outbound::NewTrustTunnel>},
    {"shadowquic", &Build<outbound::ShadowQuicOption, &outbound::NewShadowQuic>},
    {"gost-relay", &Build<outbound::GostRelayOption, &outbound::NewGostRelay>},
    {"wireguard", &Build<outbound::WireGuardOption, &outbound::NewWireGuard>},
    {"masque", &Build<outbound::MasqueOption, &outbound::NewMasque>},
    {"openvpn", &Build<outbound::OpenVPNOption, &outbound::NewOpenVPN>},
    {"tailscale", &Build<outbound::TailscaleOption, &outbound::NewTailscale>},
    {"zerotier", &Build<outbound::ZeroTierOption, &outbound::NewZeroTier>},
    {"direct", &Build<outbound::DirectOption, &outbound::NewDirectWithOption>},
    // Only the name is taken: the entry's common keys and the provider name do not apply.
    {"reject", &Build<outbound::RejectOption, &outbound::NewRejectWithOption>},
    {"dns", &Build<outbound::DnsOption, &outbound::NewDnsWithOption>},
    {"rematch", &Build<outbound::RematchOption, &outbound::NewRematch>},
};

// Compares the text exactly, so "SS" does not find "ss". The returned pointer refers to the
// constant table and stays valid for the whole run; null means that no row has the name.
const OutboundKind* FindKind(std::string_view type) {
  for (const auto& kind : kKinds) {
    if (kind.type == type) return &kind;
  }
  return nullptr;
}

}  // namespace

// The name is copied into the record at each call and not moved out, so one option can serve many
// entries.
ProxyOption WithProviderName(std::string name) {
  return [name = std::move(name)](proxyOption& option) { option.ProviderName = name; };
}

// The returned option holds the tunnel pointer and copies it into each record it is applied to, so
// it too can be reused.
ProxyOption WithTunnelForAPI(api::TunnelPtr tunnel) {
  return [tunnel = std::move(tunnel)](proxyOption& option) { option.TunnelForAPI = tunnel; };
}

Result<api::ProxyPtr> ParseProxy(const structure::Map& mapping, const std::vector<ProxyOption>& options) {
  const structure::Value* type = mapping.Find("type");
  // A type that is present but not text, such as the number 5, gets the same error as an absent
  // one.
  if (type == nullptr || !type->IsString()) return Fail(Error("missing type"));

  proxyOption po;
  // Options run in the order given, so when two set the same field the later one wins.
  for (const auto& apply : options) apply(po);

  // The lookup comes before any decoding: an entry with an unknown type and other bad fields
  // reports the type.
  const OutboundKind* kind = FindKind(type->AsString());
  if (kind == nullptr) return Failf("unsupport proxy type: {}", type->AsString());
  // Must precede the call below, which goes through this pointer.
  if (kind->build == nullptr) return Failf("proxy type not supported yet: {}", type->AsString());

  // The builder sees the whole entry, including keys that are meant for later steps such as
  // multiplexing.
  auto adapter = kind->build(mapping, po);
  if (!adapter) return Fail(std::move(adapter.error()));

  // Only a map turns multiplexing on; any other `smux` value leaves the outbound as it is.
  const structure::Value* smux = mapping.Find("smux");
  if (smux != nullptr && smux->IsMap()) {
    outbound::MuxOutboundOption mux;
    // The map is decoded before its enabled flag can be known, so a wrongly typed field fails the
    // entry even when multiplexing is off.
    if (auto r = structure::ProxyDecoder().Decode(*smux, &mux); !r) {
      return Fail(std::move(r.error()));
    }
    if (mux.Enabled) {
      // The plain adapter is handed over to the wrapper, and the wrapper then takes its place in
      // the same variable. If wrapping fails, the entry fails as a whole and does not fall back to
      // the plain adapter.
      auto wrapped = outbound::NewMuxOutbound(std::move(*adapter), std::move(mux));
      if (!wrapped) return Fail(std::move(wrapped.error()));
      *adapter = std::move(*wrapped);
    }
  }
  // The once-closing wrapper goes around the multiplexing one, so it covers both forms of the
  // adapter.
  return api::ProxyPtr(NewProxy(outbound::NewAutoCloseProxyAdapter(std::move(*adapter))));
}

}  // namespace zelk::adapter
