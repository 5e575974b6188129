#!/usr/bin/env bash
# Builds the tests of the areas whose code runs on several threads at once under ThreadSanitizer
# (build-tsan/) and runs them. Run it before resolving any change to these packages. Extra
# arguments go to each test binary.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-tsan}
# The test executables (one per area, cmake/ZelkPackage.cmake) of the areas whose code runs on
# several threads at once; each runs every test of its area.
targets=(
  kernel_common_tests kernel_log_tests kernel_tunnel_tests kernel_component_tests
  kernel_adapter_tests kernel_transport_tests kernel_listener_tests kernel_ntp_tests
  kernel_dns_tests kernel_rules_tests kernel_hub_tests kernel_tun_tests
  core_common_tests core_hub_tests
  app_common_tests app_http_tests app_prefs_tests app_database_tests app_providers_tests
  app_image_cache_tests app_actions_tests app_system_tests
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
