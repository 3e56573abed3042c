# Sourced by debian11-root.sh and debian12-root.sh: a root file system made once and cached
# under $cache/$name, under a lock, never used half-made. The caller sets cache, name and root and
# defines ready() (the cached root is complete and of the wanted recipe).

# Takes the lock (waiting for another build at most 30 minutes), then prints the root and exits
# when that build made it; otherwise removes what builds that died left and returns.
lock_root_cache() {
  local who=$1 old
  mkdir -p "$cache"
  exec 9>"$cache/$name.lock"
  if ! flock -w 1800 9; then
    echo "$who: another build of $root held the lock for 30 minutes" >&2
    exit 1
  fi
  if ready; then
    echo "$root"
    exit 0
  fi
  # Holding the lock, any temporary folder left is from a build that died.
  for old in "$cache/$name".tmp.* "$cache/$name".old.*; do
    [ -e "$old" ] && discard "$old"
  done
  return 0
}

# Unmounts whatever is left mounted below $1 (debootstrap mounts /proc and /sys while it
# configures packages), then removes $1 without crossing into another file system.
discard() {
  local dir=$1 mounts m
  [ -d "$dir" ] || return 0
  mounts=$(awk -v d="$dir/" 'index($2 "/", d) == 1 { print $2 }' /proc/self/mounts | sort -r)
  for m in $mounts; do umount -l "$m" 2>/dev/null || true; done
  rm -rf --one-file-system "$dir"
}

# Puts the complete root made in $1 in place of the cached one (renamed aside first, then
# discarded), so that no caller ever sees a half-made root.
install_root() {
  local made=$1
  if [ -e "$root" ]; then
    mv -T "$root" "$cache/$name.old.$$"
    mv -T "$made" "$root"
    discard "$cache/$name.old.$$"
  else
    mv -T "$made" "$root"
  fi
}
