#!/usr/bin/env bash
# Linker launcher of the test programs of the AddressSanitizer/UBSan test build, so that the
# libraries keep their own checks while test code is compiled with fewer (CMakeLists.txt).
#   test_link_launcher.sh <nm> <archive file names of test code...> -- <link command...>
# Where a test unit and a library both emit an inline function or a template instance, lld keeps
# the copy of the object it reads first, and it reads an archive's member only when an input read
# before asks for one of its symbols: as CMake lays out the command, the test objects first, so
# every library call of such a function ran the test's copy. The same goes for the template
# instances of the precompiled headers' code (-fpch-codegen), which the libraries' header code,
# the tests' header code and prebuilt archives of the system (GoogleTest, Crypto++) all hold.
# This launcher names every symbol that the test objects take from elsewhere as undefined from
# the start (-u, which lld takes before any input), and moves behind the project's libraries,
# in this order, the archives of test code named (the tests' precompiled-header code), the
# system's archives (absolute paths, GoogleTest's among them) and the test objects. The
# libraries' members that the tests reach are then read, each with what it pulls in, before
# any other code, and a test's or the system's copy is kept only for what no library emits.
set -euo pipefail
nm=$1
shift
declare -A test_archive=()
while (($#)) && [[ $1 != -- ]]; do
  test_archive[$1]=1
  shift
done
if (($# < 2)); then
  echo "test_link_launcher.sh: no link command after --" >&2
  exit 2
fi
shift
args=("$@")
keep=() test_archives=() system_archives=() objects=() out=
for ((i = 0; i < ${#args[@]}; i++)); do
  arg=${args[i]}
  case $arg in
    -o)
      out=${args[i + 1]}
      keep+=(-o "$out")
      ((i += 1))
      ;;
    @*)
      echo "test_link_launcher.sh: a response file on the link line ($arg) is not read" >&2
      exit 2
      ;;
    -*) keep+=("$arg") ;;
    *.o) objects+=("$arg") ;;
    *.a)
      if [[ -n ${test_archive[${arg##*/}]:-} ]]; then
        test_archives+=("$arg")
      elif [[ $arg == /* ]]; then
        system_archives+=("$arg")
      else
        keep+=("$arg")
      fi
      ;;
    *) keep+=("$arg") ;;
  esac
done
if [[ -z $out || ${#objects[@]} -eq 0 ]]; then
  echo "test_link_launcher.sh: no output or no objects on the link line" >&2
  exit 2
fi
# Strong undefined symbols of the test objects that none of them defines globally (a weak
# reference pulls in no member, and a symbol one test object gives another must not pull one in).
list=$out.undefined
"$nm" -P -g "${objects[@]}" | awk '
  NF >= 2 && $1 !~ /:$/ {
    if ($2 == "U") undefined[$1] = 1
    else if ($2 ~ /^[A-Zu]$/) defined[$1] = 1
  }
  END { for (s in undefined) if (!(s in defined)) print "--undefined=" s }' > "$list.tmp"
mv "$list.tmp" "$list"
exec "${keep[@]}" "-Wl,@$list" "${test_archives[@]}" "${system_archives[@]}" "${objects[@]}"
