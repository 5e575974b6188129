/*
 * Matches the text under `type` against a fixed chain of kinds, where each branch pairs an option
 * record with the constructor that accepts it. Build does the work the branches share, so a new
 * kind needs only its record, its constructor and one more line. Control falls to the final error
 * when no branch matches, and nothing is kept between calls.
 */
#include "kernel/listener/typed/parse.h"

#include <string_view>

#include "kernel/common/structure/decoder.h"
#include "kernel/listener/typed/anytls.h"
#include "kernel/listener/typed/forward.h"
#include "kernel/listener/typed/hysteria2_realm.h"
#include "kernel/listener/typed/local.h"
#include "kernel/listener/typed/mieru.h"
#include "kernel/listener/typed/quic.h"
#include "kernel/listener/typed/shadowquic.h"
#include "kernel/listener/typed/shadowsocks.h"
#include "kernel/listener/typed/snell.h"
#include "kernel/listener/typed/sudoku.h"
#include "kernel/listener/typed/transparent.h"
#include "kernel/listener/typed/trojan.h"
#include "kernel/listener/typed/trusttunnel.h"
#include "kernel/listener/typed/tun.h"
#include "kernel/listener/typed/vless.h"
#include "kernel/listener/typed/vmess.h"

namespace zelk::listener::typed {
namespace {

// The record comes in by value, so a caller can fill in values before decoding; a key missing from
// the mapping leaves such a value in place.
template <class Option, class New>
Result<std::shared_ptr<api::InboundListener>> Build(const structure::Map& mapping, Option option, New make) {
  // A decoding error returns here, so make never sees a half-filled record: `{type: socks}` stops
  // with the unset `name`.
  if (auto d = structure::InboundDecoder().Decode(mapping, &option); !d) return Fail(d.error());
  return make(std::move(option));
}

}  // namespace

Result<std::shared_ptr<api::InboundListener>> ParseListener(const structure::Map& mapping) {
  const structure::Value* type = mapping.Find("type");
  // A number counts as missing too: `type: 1` gives the same error as no `type` at all.
  if (type == nullptr || !type->IsString()) return Fail(Error("missing type"));
  const std::string& kind = type->AsString();
  if (kind == "http") return Build(mapping, HTTPOption{}, &NewHTTP);
  if (kind == "socks") return Build(mapping, SocksOption{}, &NewSocks);
  if (kind == "mixed") return Build(mapping, MixedOption{}, &NewMixed);
  if (kind == "redir") return Build(mapping, RedirOption{}, &NewRedir);
  if (kind == "tproxy") return Build(mapping, TProxyOption{}, &NewTProxy);
  if (kind == "tunnel") return Build(mapping, TunnelOption{}, &NewTunnel);
  if (kind == "shadowsocks") return Build(mapping, ShadowSocksOption{}, &NewShadowSocks);
  if (kind == "vless") return Build(mapping, VlessOption{}, &NewVless);
  if (kind == "vmess") return Build(mapping, VmessOption{}, &NewVmess);
  if (kind == "trojan") return Build(mapping, TrojanOption{}, &NewTrojan);
  if (kind == "sudoku") return Build(mapping, SudokuOption{}, &NewSudoku);
  if (kind == "snell") return Build(mapping, SnellOption{}, &NewSnell);
  if (kind == "tuic") return Build(mapping, TuicOption{}, &NewTuic);
  if (kind == "hysteria2") return Build(mapping, Hysteria2Option{}, &NewHysteria2);
  if (kind == "hysteria2-realm") return Build(mapping, Hysteria2RealmOption{}, &NewHysteria2Realm);
  if (kind == "shadowquic") return Build(mapping, ShadowQuicOption{}, &NewShadowQuic);
  if (kind == "trusttunnel") return Build(mapping, TrustTunnelOption{}, &NewTrustTunnel);
  if (kind == "anytls") return Build(mapping, AnyTLSOption{}, &NewAnyTLS);
  if (kind == "mieru") return Build(mapping, MieruOption{}, &NewMieru);
  if (kind == "tun") {
    TunOption option;
    option.DNSHijack = {"0.0.0.0:53"};
    return Build(mapping, std::move(option), &NewTun);
  }
  return Failf("unsupport proxy type: {}", kind);
}

}  // namespace zelk::listener::typed
