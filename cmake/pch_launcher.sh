#!/usr/bin/env bash
# Compiler launcher of the precompiled-header targets, so that ccache shares the objects that use
# a precompiled header between checkouts (another clone, every engineer's worktree).
#   pch_launcher.sh <source dir> <build dir> <ccache, or none> <compiler> <args...>
# A .pch holds the absolute paths of the checkout it was made in, so ccache, which hashes it for
# each file that uses it, would miss in every other checkout. Making one therefore bypasses
# ccache (a .pch from another checkout's cache would point clang at that checkout's files), and
# writes beside it <pch>.sum: a hash of the compiler, its arguments and the preprocessed header
# with its macros, both folders taken out. ccache hashes that file instead of the .pch
# (CCACHE_PCH_EXTSUM, set with the other ccache settings in CMakeLists.txt). Every other compile
# goes through ccache as usual.
set -euo pipefail
src=$1 bin=$2 ccache=$3
shift 3
args=("$@")
emit=0 out=
for ((i = 0; i < ${#args[@]}; i++)); do
  case ${args[i]} in
    -emit-pch) emit=1 ;;
    -o) out=${args[i + 1]} ;;
  esac
done
if ((!emit)); then
  if [[ $ccache != none ]]; then exec "$ccache" "$@"; fi
  exec "$@"
fi
# A stale sum must never stand beside a new header: remove it first, write it last.
rm -f "$out.sum"
"$@"
# The same compile, preprocessed only.
pre=()
for ((i = 0; i < ${#args[@]}; i++)); do
  case ${args[i]} in
    -o | -MF | -MT | -MQ) ((i += 1)) ;;
    -MD | -MMD | -c) ;;
    -Xclang) if [[ ${args[i + 1]:-} == -emit-pch ]]; then ((i += 1)); else pre+=(-Xclang); fi ;;
    *) pre+=("${args[i]}") ;;
  esac
done
strip() { sed -e "s|$bin|@bin|g" -e "s|$src|@src|g"; }
{
  "${args[0]}" --version
  printf '%s\n' "${args[@]:1}" | strip
  "${pre[@]}" -E -dD -o - | strip
} | sha256sum | cut -d' ' -f1 > "$out.sum.tmp"
mv "$out.sum.tmp" "$out.sum"
