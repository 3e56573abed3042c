#!/usr/bin/env bash
# scripts/check-release-binary.sh refuses what would not load on an older runner: programs linked
# here against this machine's glibc that need newer symbol versions, or libraries besides glibc's
# and libcurl, are rejected and the offending symbol or library is named; with the limit raised
# to this machine's glibc, a program that needs only glibc and libcurl passes.
#
# usage: release_gate_test.sh CHECK_SCRIPT
set -uo pipefail

check=$1
command -v cc >/dev/null && command -v c++ >/dev/null || { echo "SKIP: no C compiler" >&2; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

cat >"$work/new_glibc.c" <<'C'
#include <stdio.h>
#include <stdlib.h>
int main(void) { printf("%u\n", arc4random()); return 0; }
C
cat >"$work/cxx_runtime.cpp" <<'C'
#include <iostream>
#include <string>
int main(int argc, char** argv) { std::cout << std::string(argv[0]).size() + argc << std::endl; }
C
cat >"$work/curl_user.c" <<'C'
#include <curl/curl.h>
int main(void) { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK ? 0 : 1; }
C
cc -O2 -o "$work/new_glibc" "$work/new_glibc.c" || { echo "FAIL: cannot build the test programs" >&2; exit 1; }
c++ -O2 -o "$work/cxx_runtime" "$work/cxx_runtime.cpp" || exit 1
cc -O2 -o "$work/curl_user" "$work/curl_user.c" -lcurl || exit 1

# program | max glibc | expected exit | text the output must hold
cases=(
  "new_glibc|2.31|1|arc4random GLIBC_2.36"
  "new_glibc|2.36|0|newest glibc symbol version: GLIBC_2.36"
  "cxx_runtime|2.31|1|libstdc++.so.6"
  "cxx_runtime|99|1|GLIBCXX_"
  "curl_user|2.36|0|libcurl.so.4"
)
for c in "${cases[@]}"; do
  IFS='|' read -r program max want text <<<"$c"
  out=$(bash "$check" "$work/$program" "$max" 2>&1)
  rc=$?
  [ "$rc" = "$want" ] || fail "$program with glibc $max: exit $rc, want $want: $out"
  grep -qF -- "$text" <<<"$out" || fail "$program with glibc $max: output lacks '$text': $out"
done

if ((failures)); then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "ok: the release check refuses newer glibc versions and foreign libraries and names them"
