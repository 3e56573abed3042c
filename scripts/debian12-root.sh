#!/usr/bin/env bash
# Prints the path of a fresh Debian 12 (bookworm) root file system for x86-64, made once with
# debootstrap and kept outside the repository, in
#   ${VMR_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/vmr}/debian12-root
# tests/dist/readme_debian12_test.sh runs the README's commands in a copy of it, starting from
# nothing but what scripts/install-deps.sh installs.
#
# The root is debootstrap's minbase variant (the packages of priority "required", apt and
# ca-certificates), upgraded from bookworm-updates and bookworm-security. Every installed Debian 12
# (from the installer, a cloud image or a container image) holds at least these packages, so a
# script that works here does not rely on anything the smallest of them lacks. It is then set up
# as an installed system is: /etc/hostname, /etc/hosts, /etc/apt/sources.list with bookworm,
# bookworm-updates and bookworm-security, and the way this machine reaches the package
# registries (network_settings below). Nothing else comes from this machine: no compiler, no
# Node.js, no build tool.
#
# The archive is the one this machine's own apt sources name (read at run time). The root is
# built in a temporary folder beside its final place and renamed into place only once complete,
# under a lock, so concurrent callers wait for one build and a half-made root is never used. A
# root made from another recipe (another archive, another package list) is made again.
#
#   debian12-root.sh                 prints the root's path, making it first if needed
#   debian12-root.sh --network DIR   copies this machine's network settings into DIR (a copy of
#                                    the root), e.g. a certificate renewed since the root was made
#
# Exit status: 0 (with the path on stdout); 77 when this machine cannot make the root (not root,
# debootstrap missing, chroot refused, no Debian archive in its apt sources); 1 when making it
# failed (e.g. the archive is unreachable).
# Environment: VMR_CACHE_DIR.
set -euo pipefail

cache=${VMR_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/vmr}
name=debian12-root
root=$cache/$name
stamp=.vmr-root
hostname=vmr-debian12

skip() { echo "debian12-root: $*" >&2; exit 77; }

# Prints "URI SUITE" for each deb entry of this machine's apt sources, one-line (.list) and
# deb822 (.sources) alike; disabled stanzas are left out.
apt_entries() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed -e 's/#.*//' -e 's/\[[^]]*\]//' "$f" | awk '$1 == "deb" && NF >= 3 { print $2, $3 }'
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk '
      function flush() {
        if (types ~ /(^| )deb( |$)/ && enabled !~ /^no$/)
          for (u = 1; u <= nu; u++) for (s = 1; s <= ns; s++) print uris[u], suites[s]
        types = ""; enabled = ""; nu = 0; ns = 0
      }
      /^[ \t]*#/ { next }
      /^[ \t]*$/ { flush(); next }
      {
        key = tolower($1); sub(/:$/, "", key)
        if (key == "types") { $1 = ""; types = $0 }
        else if (key == "enabled") enabled = tolower($2)
        else if (key == "uris") for (i = 2; i <= NF; i++) uris[++nu] = $i
        else if (key == "suites") for (i = 2; i <= NF; i++) suites[++ns] = $i
      }
      END { flush() }' "$f"
  done
}

# The Debian archive and its security archive as this machine's apt sources name them: the
# entry for bookworm (else any archive whose path ends in /debian), and the one for
# bookworm-security (else any *-security suite, else the archive's -security sibling).
archive= security=
read_archives() {
  local entries
  entries=$(apt_entries)
  archive=$(awk '$2 == "bookworm" { print $1; exit }' <<<"$entries")
  [ -n "$archive" ] || archive=$(awk '$1 ~ /\/debian\/?$/ && $2 !~ /-/ { print $1; exit }' <<<"$entries")
  security=$(awk '$2 == "bookworm-security" { print $1; exit }' <<<"$entries")
  [ -n "$security" ] || security=$(awk '$2 ~ /-security$/ { print $1; exit }' <<<"$entries")
  [ -n "$security" ] || security=${archive%/}-security
  archive=${archive%/} security=${security%/}
}

# Copies into the root DIR the way this machine reaches the package registries, and nothing else:
# its extra certificate authorities (then update-ca-certificates in the root, so apt, curl and
# npm trust them), the apt configuration files that set how apt reaches the archive (proxies,
# TLS, date checks of a snapshot archive, retries), the npm configuration files
# (root's ~/.npmrc, /etc/npmrc), and the name servers. Proxy variables of the environment
# (http_proxy, npm_config_*) are passed on by whoever runs commands in the root.
network_settings() {
  local dir=$1 f
  mkdir -p "$dir/usr/local/share/ca-certificates"
  if [ -d /usr/local/share/ca-certificates ]; then
    cp -a /usr/local/share/ca-certificates/. "$dir/usr/local/share/ca-certificates/"
  fi
  for f in /etc/apt/apt.conf /etc/apt/apt.conf.d/*; do
    [ -f "$f" ] || continue
    if sed 's://.*::' "$f" | grep -Eq 'Acquire::(https?|ftp|socks)|Acquire::(Check-|Retries|ForceIPv)|Proxy'; then
      cp "$f" "$dir$f"
    fi
  done
  [ -f "$HOME/.npmrc" ] && cp -p "$HOME/.npmrc" "$dir/root/.npmrc"
  [ -f /etc/npmrc ] && cp -p /etc/npmrc "$dir/etc/npmrc"
  # A name server of 127.0.0.53 (systemd-resolved) answers in the root too: it shares the network.
  rm -f "$dir/etc/resolv.conf"
  cp -L /etc/resolv.conf "$dir/etc/resolv.conf"
  chroot "$dir" /usr/sbin/update-ca-certificates >/dev/null
}

if [ "${1:-}" = --network ]; then
  [ -n "${2:-}" ] && [ -x "$2/usr/sbin/update-ca-certificates" ] ||
    { echo "usage: debian12-root.sh --network ROOT (a copy of the Debian 12 root)" >&2; exit 2; }
  network_settings "$2"
  exit 0
fi

read_archives
[ -n "$archive" ] || skip "this machine's apt sources name no Debian archive to make the root from"
packages=ca-certificates
recipe="bookworm amd64 minbase $packages upgraded $archive $security 1"
ready() { [ -f "$root/$stamp" ] && [ "$(cat "$root/$stamp")" = "$recipe" ]; }

if ready; then
  echo "$root"
  exit 0
fi

[ "$(id -u)" = 0 ] || skip "making the Debian 12 root needs root (debootstrap and chroot)"
command -v debootstrap >/dev/null || skip "debootstrap is not installed (scripts/install-deps.sh)"
chroot / true 2>/dev/null || skip "this machine does not allow chroot"
unshare -m --propagation private true 2>/dev/null || skip "this machine gives no private mount namespace"

# shellcheck source=root-cache.sh
source "$(dirname "$0")/root-cache.sh"
lock_root_cache debian12-root

tmp=$(mktemp -d "$cache/$name.tmp.XXXXXX")
chmod 0755 "$tmp"
log=$cache/$name.log
trap 'discard "$tmp"' EXIT
failed() {
  echo "debian12-root: $1; the end of $log:" >&2
  tail -n 20 "$log" >&2
  exit 1
}
echo "debian12-root: making the Debian 12 root in $root (once; a few minutes; log: $log)" >&2

# debootstrap fetches with wget, which knows the proxy from the environment only.
if [ -z "${http_proxy:-}" ] && proxy=$(apt-config shell p Acquire::http::Proxy) && [ -n "$proxy" ]; then
  eval "$proxy"
  # shellcheck disable=SC2154 # set by apt-config's output
  export http_proxy=$p
fi
debootstrap --variant=minbase --arch=amd64 --include="$packages" bookworm "$tmp" "$archive" >"$log" 2>&1 ||
  failed "debootstrap failed"

printf '%s\n' "$hostname" >"$tmp/etc/hostname"
cat >"$tmp/etc/hosts" <<EOF
127.0.0.1	localhost
127.0.1.1	$hostname

# The following lines are desirable for IPv6 capable hosts
::1     localhost ip6-localhost ip6-loopback
ff02::1 ip6-allnodes
ff02::2 ip6-allrouters
EOF
rm -f "$tmp"/etc/apt/sources.list.d/*
cat >"$tmp/etc/apt/sources.list" <<EOF
deb $archive bookworm main
deb $archive bookworm-updates main
deb $security bookworm-security main
EOF
network_settings "$tmp" >>"$log" 2>&1 || failed "the network settings could not be copied in"

# Brought up to date as an installed system is, with /proc mounted for the packages' scripts in a
# private mount namespace that ends with the command.
in_tmp() {
  unshare -m --propagation private sh -c 'mount -t proc proc "$1/proc" && exec chroot "$@"' sh "$tmp" \
    /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}
{
  in_tmp apt-get update &&
    in_tmp apt-get -y -o Dpkg::Options::=--force-confold upgrade &&
    in_tmp apt-get clean
} >>"$log" 2>&1 || failed "bringing the root up to date failed"
printf '%s\n' "$recipe" >"$tmp/$stamp"

install_root "$tmp"
trap - EXIT
echo "debian12-root: made $root in ${SECONDS}s" >&2
echo "$root"
