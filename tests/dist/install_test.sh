#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks that every file lands where the system
# looks for it: the programs in bin, the manual page where man finds it, the completions where
# bash-completion, zsh and fish load them from, vmr-local's engine where vmr-local looks for it.
#
# usage: install_test.sh BUILD_DIR SCRATCH_DIR
set -uo pipefail

build=$(realpath "$1") scratch=$2
rm -rf "$scratch"
mkdir -p "$scratch"
prefix=$(realpath "$scratch")/usr

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

if ! cmake --install "$build" --prefix "$prefix" >"$scratch/install.log" 2>&1; then
  cat "$scratch/install.log" >&2
  echo "FAIL: cmake --install failed" >&2
  exit 1
fi

expected=(
  bin/vmr
  share/man/man1/vmr.1
  share/man/man5/velmora.yaml.5
  share/bash-completion/completions/vmr
  share/zsh/site-functions/_vmr
  share/fish/vendor_completions.d/vmr.fish
  # The documents the manual pages point at.
  share/doc/vmr/README.md share/doc/vmr/manifest.md share/doc/vmr/local-runtime.md share/doc/vmr/console.md
  share/doc/vmr/networks.md share/doc/vmr/console.png share/doc/vmr/console-deployment.png share/doc/vmr/console-kv-390.png
)
if [ -x "$build/vmr-local" ]; then
  expected+=(bin/vmr-local share/man/man1/vmr-local.1 share/vmr-local/harness.mjs lib/vmr-local/node)
  # The console's files, as the build tree holds them next to the binary.
  mapfile -t console < <(cd "$build" && find share/vmr-local/console -type f | sort)
  [ ${#console[@]} -gt 0 ] || fail "the build tree has no console files"
  expected+=("${console[@]}")
fi
for f in "${expected[@]}"; do
  [ -f "$prefix/$f" ] || fail "$f was not installed"
done
[ -x "$prefix/bin/vmr" ] || fail "bin/vmr is not executable"

# Nothing else: a stray file in the prefix would be a packaging surprise.
extra=$(cd "$prefix" && find . -type f | sed 's|^\./||' | sort | comm -13 <(printf '%s\n' "${expected[@]}" | sort) -)
[ -z "$extra" ] || fail "unexpected files installed: $extra"

got=$("$prefix/bin/vmr" --version)
want=$("$build/vmr" --version)
[[ $got == "$want" ]] || fail "installed vmr prints '$got', want '$want'"

# The engine is the file itself, not the build tree's link to the user's cache, and it runs.
if [ -x "$build/vmr-local" ]; then
  engine=$prefix/lib/vmr-local/node
  [ -L "$engine" ] && fail "lib/vmr-local/node is a symbolic link, not the engine's file"
  got=$("$engine" --version 2>&1)
  want=$("$build/lib/vmr-local/node" --version 2>&1)
  [[ $got == "$want" ]] || fail "the installed engine prints '$got', want '$want'"
fi

if command -v man >/dev/null; then
  found=$(MANPATH="$prefix/share/man" man -w vmr 2>&1)
  [[ $found == "$prefix/share/man/man1/vmr.1" ]] || fail "man -w vmr found '$found'"
  found=$(MANPATH="$prefix/share/man" man -w 5 velmora.yaml 2>&1)
  [[ $found == "$prefix/share/man/man5/velmora.yaml.5" ]] || fail "man -w 5 velmora.yaml found '$found'"
fi

# Each shell's own loader finds the completion in the prefix's share folder, with the installed
# vmr on the PATH (fish only completes commands it can find).
shell_env=(env HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home/.config" XDG_DATA_DIRS="$prefix/share"
  PATH="$prefix/bin:$PATH")
mkdir -p "$scratch/home"
loader=/usr/share/bash-completion/bash_completion
if [ -f "$loader" ]; then
  got=$("${shell_env[@]}" bash --norc --noprofile -c 'source "$1"; __load_completion vmr; complete -p vmr' _ "$loader" 2>&1)
  [[ $got == "complete -F _vmr vmr" ]] || fail "bash-completion did not load vmr's completion: '$got'"
fi
if command -v fish >/dev/null; then
  got=$(cd "$scratch" && "${shell_env[@]}" fish -c 'complete -C "vmr st"' 2>&1 | cut -f1 | tr '\n' ' ')
  [[ $got == "stack status " ]] || fail "fish did not load vmr's completion: '$got'"
fi
if command -v zsh >/dev/null; then
  got=$("${shell_env[@]}" zsh -f -c 'fpath=("$1" $fpath); autoload -Uz compinit; compinit -u -D; print -r -- $_comps[vmr]' _ \
    "$prefix/share/zsh/site-functions" 2>&1)
  [[ $got == "_vmr" ]] || fail "zsh did not register vmr's completion: '$got'"
fi

# The usual source install, to /usr/local (staged with DESTDIR): fish without XDG_DATA_DIRS, as
# on a plain login, searches only its own vendor folder, so the completion must land there.
if command -v fish >/dev/null; then
  stage=$(realpath "$scratch")/stage
  if DESTDIR=$stage cmake --install "$build" --prefix /usr/local >"$scratch/install-local.log" 2>&1; then
    found=""
    for dir in $(env -u XDG_DATA_DIRS HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home/.config" fish -c \
      'printf "%s\n" $__fish_vendor_completionsdirs'); do
      [ -f "$stage$dir/vmr.fish" ] && found=$dir
    done
    [ -n "$found" ] || fail "installed to /usr/local, vmr.fish is in none of fish's folders without XDG_DATA_DIRS"
  else
    cat "$scratch/install-local.log" >&2
    fail "cmake --install --prefix /usr/local with DESTDIR failed"
  fi
fi

if ((failures)); then
  echo "$failures failure(s)" >&2
  exit 1
fi
# The engine's copies are some 150 MB each; the rest stays for a look.
rm -f "$prefix/lib/vmr-local/node" "$scratch/stage/usr/local/lib/vmr-local/node"
echo "ok: install layout under $prefix"
