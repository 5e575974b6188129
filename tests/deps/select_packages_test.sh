#!/usr/bin/env bash
# Feeds lists to scripts/install-deps.sh --select and checks what it picks for an architecture.
set -uo pipefail
root=$1
script=$root/scripts/install-deps.sh
failures=0

# expect ARCH LIST WANTED: the packages of LIST picked for ARCH, joined by spaces.
expect() {
  local got
  got=$(printf '%b' "$2" | "$script" --select "$1" | tr '\n' ' ')
  if [[ "${got% }" != "$3" ]]; then
    echo "FAIL: for $1 from \"$2\": got \"${got% }\", want \"$3\""
    failures=$((failures + 1))
  fi
}

expect amd64 'a\nb [amd64]\nc\n' 'a b c'
expect arm64 'a\nb [amd64]\nc\n' 'a c'
expect arm64 'b [amd64 arm64 riscv64]\n' 'b'
expect riscv64 'b [amd64 arm64 riscv64]\n' 'b'
expect i386 'b [amd64 arm64 riscv64]\n' ''
# A name that holds another's is not it.
expect arm 'b [armhf arm64]\n' ''
expect amd64 '# a comment [arm64]\n\n   \n  # indented\nd\n' 'd'
expect amd64 'e   [amd64]  \n' 'e'

# A line it cannot read stops it, naming the line.
for bad in 'f [amd64' 'f amd64' 'f [AMD64]' 'f []' 'f [amd64] g'; do
  if err=$(printf '%s\n' "$bad" | "$script" --select amd64 2>&1 >/dev/null); then
    echo "FAIL: \"$bad\" was taken"
    failures=$((failures + 1))
  elif [[ $err != *"\"$bad\""* ]]; then
    echo "FAIL: \"$bad\" refused without naming it: $err"
    failures=$((failures + 1))
  fi
done

# The project's list: every package on amd64, all but the multi-buffer library elsewhere.
list=$root/deps/debian-packages.txt
amd64=$("$script" --select amd64 < "$list") || { echo "FAIL: the project's list"; exit 1; }
arm64=$("$script" --select arm64 < "$list") || { echo "FAIL: the project's list"; exit 1; }
grep -qx libipsec-mb-dev <<< "$amd64" || { echo "FAIL: amd64 lacks libipsec-mb-dev"; failures=$((failures + 1)); }
if grep -qx libipsec-mb-dev <<< "$arm64"; then
  echo "FAIL: arm64 takes libipsec-mb-dev"
  failures=$((failures + 1))
fi
if [[ $(grep -vx libipsec-mb-dev <<< "$amd64") != "$arm64" ]]; then
  echo "FAIL: arm64 lacks more than libipsec-mb-dev"
  failures=$((failures + 1))
fi
grep -qx cmake <<< "$arm64" || { echo "FAIL: arm64 lacks cmake"; failures=$((failures + 1)); }

((failures == 0)) && echo "all cases passed"
exit $((failures > 0))
