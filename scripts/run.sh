#!/usr/bin/env bash
# Installs what is missing, builds everything and starts the application (the launcher, which
# starts the core process itself). With an IPC address it starts only the core process.
# Usage: scripts/run.sh [<ipc-address>]   (a Unix socket path, or a loopback TCP port number)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
"$root/scripts/build.sh"
if [[ $# -eq 0 ]]; then
  exec "$build/launcher/launcher"
fi
exec "$build/core/ZelkCloudCore" "$@"
