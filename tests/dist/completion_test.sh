#!/usr/bin/env bash
# Drives the generated completion of one shell the way the shell itself would and checks the
# words it offers, including every command's options against what `vmr ... --help` lists.
#
# usage: completion_test.sh {bash|zsh|fish} SHARE_DIR VMR
set -uo pipefail

shell=$1 share=$(realpath "$2") vmr=$(realpath "$3")
if ! command -v "$shell" >/dev/null; then
  echo "SKIP: $shell is not installed"
  exit 77
fi

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/vendor" "$work/docs"
touch "$work/velmora.yaml" "$work/notes.txt"

case $shell in
bash) script=$share/bash-completion/completions/vmr ;;
zsh) script=$share/zsh/site-functions/_vmr ;;
fish) script=$share/fish/vendor_completions.d/vmr.fish ;;
esac
[ -f "$script" ] || { echo "FAIL: $script is missing" >&2; exit 1; }

# complete WORD... : the words offered for the last WORD (the one under the cursor), one per
# line, from inside $work.
complete_bash() {
  (cd "$work" && bash --norc --noprofile -c '
    source "$1"; shift
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMPREPLY=()
    _vmr
    ((${#COMPREPLY[@]})) && printf "%s\n" "${COMPREPLY[@]}"' _ "$script" "$@")
}
# Outside an interactive completion, zsh's completion builtins are replaced by recorders that
# print what would have been offered (filtered by the word under the cursor, as zsh would).
complete_zsh() {
  (cd "$work" && zsh -f -c '
    source "$1"; shift
    _describe() {
      local e
      for e in "${(@P)${@[-1]}}"; do
        [[ ${e%%:*} == ${words[CURRENT]}* ]] && print -r -- "${e%%:*}"
      done
    }
    _files() { print -r -- "<files $*>"; }
    _values() { print -r -- "<values $*>"; }
    _message() { :; }
    compset() { :; }
    words=("$@"); CURRENT=$#
    _vmr' _ "$script" "$@")
}
complete_fish() {
  local args=("$@") line
  unset 'args[-1]'
  line=$(printf '%q ' "${args[@]}")${!#}
  (cd "$work" && fish --no-config -c 'source $argv[1]; complete -C $argv[2] | string replace -r "\t.*" ""' \
    "$script" "$line")
}

complete_words() { "complete_$shell" "$@" | sort | tr '\n' ' ' | sed 's/ $//'; }

# expect WANT WORD...: the sorted words offered equal WANT (blank-separated).
expect() {
  local want=$1
  shift
  local got
  got=$(complete_words "$@")
  [[ $got == "$want" ]] || fail "$shell: completing [$*] offered '$got', want '$want'"
}

commands="deploy destroy init login logs plan rollback secrets stack status tokens"

# Registration: each shell finds the completion for the command vmr.
case $shell in
bash)
  got=$(bash --norc --noprofile -c 'source "$1"; complete -p vmr' _ "$script")
  [[ $got == "complete -F _vmr vmr" ]] || fail "bash registration: '$got'"
  ;;
zsh)
  zsh -n "$script" || fail "zsh: syntax"
  got=$(zsh -f -c 'fpath=("$1" $fpath); autoload -Uz compinit; compinit -u -D; print -r -- $_comps[vmr]' _ \
    "$(dirname "$script")")
  [[ $got == "_vmr" ]] || fail "zsh: compinit registers '$got' for vmr, want _vmr"
  ;;
fish)
  fish --no-execute "$script" || fail "fish: syntax"
  ;;
esac

# Commands, subcommands and options, wherever they stand on the line.
expect "stack status" vmr st
expect "$commands" vmr ""
expect "create list show" vmr stack ""
expect "delete list set" vmr secrets ""
expect "create list revoke" vmr tokens ""
expect "--wait" vmr deploy --w
expect "stack status" vmr --json st
expect "stack status" vmr --env stack st
expect "--force" vmr deploy --f
expect "--follow" vmr logs --f
expect "--wait" vmr rollback --w
expect "--repo-url" vmr stack create --r
expect "--env --expires" vmr tokens create --e
expect "--value" vmr -q secrets set --v
expect "--version" vmr --ver
expect "" vmr deploy --ver
expect "--dir" vmr --json init --d
# The parser takes nothing after --version.
expect "" vmr --version ""
expect "" vmr --version -
expect "" vmr --json --version st

# Values: files for --manifest, folders for --dir, nothing for other values.
case $shell in
bash)
  expect "velmora.yaml vendor" vmr --manifest ve
  expect "velmora.yaml vendor" vmr deploy --manifest = ve
  expect "--manifest=velmora.yaml --manifest=vendor" vmr --manifest=ve
  expect "vendor" vmr init --dir ve
  expect "docs vendor" vmr init --dir ""
  expect "" vmr --token ""
  expect "" vmr deploy --stack ""
  expect "" vmr deploy -- --w
  expect "--dir=vendor" vmr init --dir=ve
  # Fixed lists: the words not yet given, after the last comma, in either spelling.
  expect "deploy plan read secrets" vmr tokens create --scopes ""
  expect "read,plan" vmr tokens create --scopes read,p
  expect "plan,deploy,read plan,deploy,secrets" vmr tokens create --scopes plan,deploy,
  expect "--scopes=read,deploy --scopes=read,plan --scopes=read,secrets" vmr tokens create --scopes=read,
  ;;
zsh)
  expect "<files >" vmr --manifest ve
  expect "<files >" vmr --manifest=ve
  expect "<files -/>" vmr init --dir ve
  expect "" vmr --token ""
  expect "<values -s , scopes read plan deploy secrets>" vmr tokens create --scopes ""
  expect "<values -s , scopes read plan deploy secrets>" vmr tokens create --scopes=read,
  ;;
fish)
  expect "velmora.yaml vendor/" vmr --manifest ve
  expect "vendor/" vmr init --dir ve
  # The value after "=" is completed once, not with the option in front twice.
  expect "--dir=vendor/" vmr init --dir=ve
  expect "--dir=docs/ --dir=vendor/" vmr init --dir=
  expect "" vmr --token ""
  # Fixed lists: the words not yet given, after the last comma, in either spelling.
  expect "deploy plan read secrets" vmr tokens create --scopes ""
  expect "read,plan" vmr tokens create --scopes read,p
  expect "plan,deploy,read plan,deploy,secrets" vmr tokens create --scopes plan,deploy,
  expect "--scopes=read,deploy --scopes=read,plan --scopes=read,secrets" vmr tokens create --scopes=read,
  ;;
esac

# Against the parser: at every command path, the options offered after "-" are exactly those
# that `vmr PATH --help` lists, plus the short spellings -h and -q.
help_options() {
  "$vmr" "$@" --help | sed -n '/^options:/,$p' | grep -oE '^  (-h, )?--[a-z-]+' |
    sed -e 's/^  //' -e 's/, /\n/'
  echo "-q"
}
paths=()
for c in $("$vmr" --help | sed -n '/^commands:/,/^$/p' | awk 'NR > 1 && NF { print $1 }'); do
  paths+=("$c")
  for s in $("$vmr" "$c" --help | sed -n '/^commands:/,/^$/p' | awk 'NR > 1 && NF { print $1 }'); do
    paths+=("$c $s")
  done
done
[[ $(printf '%s\n' "${paths[@]}" | grep -c .) -ge 20 ]] || fail "could not read the command paths from vmr --help"
want=$(help_options | sort | tr '\n' ' ' | sed 's/ $//')
expect "$want" vmr -
for p in "${paths[@]}"; do
  # shellcheck disable=SC2086
  want=$(help_options $p | sort | tr '\n' ' ' | sed 's/ $//')
  # shellcheck disable=SC2086
  expect "$want" vmr $p -
done
# Every command of the table is offered.
want=$(printf '%s\n' "${paths[@]}" | grep -v ' ' | sort | tr '\n' ' ' | sed 's/ $//')
[[ $want == "$commands" ]] || fail "vmr --help lists '$want'"

if ((failures)); then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "ok: $shell completion"
