#!/usr/bin/env bash
# Installs the Debian packages of deps/debian-packages.txt that are not installed yet, those of
# this machine's architecture (dpkg --print-architecture): a package that Debian builds for some
# architectures only names them after it, as Debian's own fields do ("libipsec-mb-dev [amd64]").
# Idempotent: when everything is present it touches nothing and runs no apt-get at all.
#   install-deps.sh --select ARCH < LIST   prints the packages of LIST that ARCH takes, one a
#                                          line, and installs nothing
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

# The packages of the list on standard input that architecture $1 takes; fails on a line it
# cannot read, naming it.
select_packages() {
  local arch=$1 line name archs
  while IFS= read -r line; do
    [[ $line =~ ^[[:space:]]*(#|$) ]] && continue
    read -r name archs <<< "$line"
    if [[ -n $archs ]]; then
      if ! [[ $archs =~ ^\[([a-z0-9-]+( [a-z0-9-]+)*)\]$ ]]; then
        echo "install-deps.sh: cannot read the line \"$line\" (a package, then its architectures as [amd64 arm64])" >&2
        return 1
      fi
      [[ " ${BASH_REMATCH[1]} " == *" $arch "* ]] || continue
    fi
    echo "$name"
  done
}

if [[ ${1:-} == --select ]]; then
  select_packages "${2:?install-deps.sh --select needs an architecture}"
  exit
fi
selected=$(select_packages "$(dpkg --print-architecture)" < "$root/deps/debian-packages.txt")
read -r -d '' -a wanted <<< "$selected" || true
missing=()
for pkg in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done
if ((${#missing[@]} == 0)); then
  exit 0
fi
echo "installing: ${missing[*]}"
sudo_cmd=()
[[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=600 update -qq
"${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
