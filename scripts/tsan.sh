#!/usr/bin/env bash
# Builds the concurrency packages' tests under ThreadSanitizer (build-tsan/) and runs them.
# Run it before resolving any change to these packages. Extra arguments go to each test binary.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-tsan}
# The packages whose code runs on several threads at once.
targets=(
  common_runtime_test common_context_test common_netio_test common_net_test
  common_net_deadline_test common_xsync_test common_singleflight_test common_singledo_test
  common_picker_test log_test tunnel_test component_statistic_test
  common_fswatch_test component_dialer_test component_proxydialer_test component_iface_test
  component_resolver_test component_resource_test component_http_test component_ca_test
  adapter_test adapter_outbound_test adapter_outboundgroup_test adapter_provider_test
  transport_mux_test transport_sudoku_test transport_sudoku_httpmask_test transport_http_test transport_gun_test ntp_service_test dns_relay_test component_dialer_kerneldialer_test
  listener_test listener_tunnel_test listener_redir_test listener_tproxy_test listener_inner_test
  transport_socks5_test transport_socks4_test listener_socks_test listener_http_test listener_mixed_test
  dns_test
  component_fakeip_test dns_server_test
  component_sniffer_test
  component_mmdb_test geodata_test component_updater_test
  rules_provider_test rules_wrapper_test common_tls_test component_tls_realityserver_test component_ech_test component_ech_handshake_test
  transport_jls_test listener_jls_test listener_reality_test transport_vmess_test
  transport_restls_test listener_restls_test
  transport_tlsmirror_test transport_quic_test transport_quic_http3_test
  hub_route_test hub_test hub_executor_test core_common_test core_hub_test
  transport_shadowaead_test transport_shadow2022_test transport_trojan_test transport_simple_obfs_test
  transport_shadowstream_test transport_shadowsocks_core_test
  transport_ssr_tools_test transport_ssr_obfs_test transport_ssr_protocol_test
  transport_vless_test transport_vless_vision_test
  transport_vless_encryption_test adapter_outbound_vless_test
  transport_vmess_codec_test adapter_outbound_vmess_test
  transport_snell_test component_pool_test
  adapter_outbound_snell_test adapter_outbound_ssr_test
  transport_ws_test transport_v2rayplugin_test
  tun_test listener_sing_tun_test
  adapter_outbound_socks5_test adapter_outbound_http_test
  adapter_outbound_trojan_test adapter_outbound_v2stream_test adapter_outbound_shadowsocks_test
  transport_uot_test transport_gost_test adapter_outbound_gostrelay_test adapter_outbound_ssh_test
  app_common_async_test app_http_test app_prefs_test app_database_test app_providers_test app_image_cache_test
  app_actions_profiles_test app_actions_store_test app_system_test
)
ZELK_TSAN=1 BUILD_DIR=$build ZELK_TARGETS="${targets[*]}" "$root/scripts/build.sh"
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
failed=0
for t in "${targets[@]}"; do
  exe=$(find "$build" -name "$t" -type f -perm -u+x | head -1)
  echo "== $t"
  "$exe" --gtest_brief=1 "$@" || failed=1
done
exit $failed
