#!/usr/bin/env bash
# Checks that a release binary loads on every x86-64 Linux with glibc MAX_GLIBC (default 2.31) or
# later and nothing else installed but libcurl:
#   - every NEEDED entry is one of glibc's own libraries or libcurl.so.4;
#   - every symbol version it needs (.gnu.version_r) is a GLIBC_ version at most MAX_GLIBC, or
#     libcurl's CURL_OPENSSL_4: no GLIBCXX_/CXXABI_ (the C++ runtime must be inside), no
#     GLIBC_PRIVATE.
# Prints what it found; exits 1 naming what fails, and the symbols that need a newer glibc.
#
# usage: check-release-binary.sh BINARY [MAX_GLIBC]
set -euo pipefail

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: check-release-binary.sh BINARY [MAX_GLIBC]" >&2
  exit 2
fi
binary=$1 max=${2:-2.31}
[ -f "$binary" ] || { echo "check-release-binary: $binary: no such file" >&2; exit 2; }
failed=0

allowed='^(libc\.so\.6|libm\.so\.6|libpthread\.so\.0|libdl\.so\.2|librt\.so\.1|ld-linux-x86-64\.so\.2|libcurl\.so\.4)$'
needed=$(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
unexpected=$(grep -Ev "$allowed" <<<"$needed" || true)
if [ -n "$unexpected" ]; then
  echo "check-release-binary: $binary needs shared libraries a stock runner may lack:" $unexpected >&2
  failed=1
fi

# The versions the dynamic loader will insist on, from the version-needs section.
versions=$(readelf -V "$binary" | sed -n '/^Version needs section/,/^$/s/^ *0x[0-9a-f]*: *Name: \([^ ]*\).*/\1/p' | sort -uV)
newest=$(sed -n 's/^GLIBC_\([0-9][0-9.]*\)$/\1/p' <<<"$versions" | sort -V | tail -n1)
too_new=()
while read -r v; do
  [ -n "$v" ] || continue
  [ "$(printf '%s\n%s\n' "$v" "$max" | sort -V | tail -n1)" = "$max" ] || too_new+=("GLIBC_$v")
done < <(sed -n 's/^GLIBC_\([0-9][0-9.]*\)$/\1/p' <<<"$versions")
if ((${#too_new[@]})); then
  echo "check-release-binary: $binary needs glibc newer than $max (${too_new[*]}), through:" >&2
  pattern=$(printf '%s|' "${too_new[@]}" | sed 's/\./\\./g; s/|$//')
  objdump -T "$binary" | grep -E "\((${pattern})\)" | awk '{ print "  " $NF " (" $(NF-1) ")" }' | tr -d '()' >&2 || true
  failed=1
fi
foreign=$(grep -Ev '^(GLIBC_[0-9][0-9.]*|CURL_OPENSSL_4)$' <<<"$versions" || true)
if [ -n "$foreign" ]; then
  echo "check-release-binary: $binary binds symbol versions a stock runner may lack:" $foreign >&2
  failed=1
fi

((failed)) && exit 1
echo "direct shared libraries: $(tr '\n' ' ' <<<"$needed")"
echo "newest glibc symbol version: GLIBC_${newest:-none} (at most GLIBC_$max)"
