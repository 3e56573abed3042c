#!/usr/bin/env bash
# Renders the generated manual page with man-db and groff warnings on, and checks it against the
# real parser: every command and subcommand has its section with its summary and own options,
# and the fixed sections (exit status, environment, files) are there.
#
# usage: manpage_test.sh VMR_1 VMR
set -uo pipefail

page=$(realpath "$1") vmr=$(realpath "$2")
if ! command -v man >/dev/null || ! command -v groff >/dev/null; then
  echo "SKIP: man-db or groff is not installed"
  exit 77
fi

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

export LC_ALL=C.UTF-8 MANWIDTH=80
warnings=$(man --warnings -l "$page" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "man --warnings reported: $warnings"
text=$(man -l "$page" 2>/dev/null)
[ -n "$text" ] || { echo "FAIL: the page renders to nothing" >&2; exit 1; }

has() { grep -qF -- "$1" <<<"$2"; }

version=$("$vmr" --version | sed 's/^vmr //')
head -n1 <<<"$text" | grep -q '^VMR(1)' || fail "the page is not VMR(1)"
tail -n1 <<<"$text" | grep -qF "vmr $version" || fail "the footer does not name vmr $version"

for section in NAME SYNOPSIS DESCRIPTION OPTIONS COMMANDS "EXIT STATUS" ENVIRONMENT FILES; do
  grep -qx "$section" <<<"$text" || fail "no section $section"
done
section() { awk -v s="$1" '$0 == s { on = 1; next } /^[A-Z][A-Z ]*$/ { on = 0 } on' <<<"$text"; }

exits=$(section "EXIT STATUS")
for code in 0 1 2 3 4 5 130; do
  grep -qE "^ +$code( |$)" <<<"$exits" || fail "exit status $code is not described"
done
environment=$(section ENVIRONMENT)
for var in VELMORA_TOKEN VELMORA_BASE_URL GITHUB_SHA GITEA_SHA CI_COMMIT_SHA GITHUB_REF GITEA_REF CI_COMMIT_REF_NAME; do
  has "$var" "$environment" || fail "environment variable $var is not described"
done
has "~/.config/velmora/credentials.json" "$(section FILES)" || fail "the credentials file is not described"

# The global options, from the root help.
options=$(section OPTIONS)
for opt in $("$vmr" --help | sed -n '/^options:/,$p' | grep -oE -- '--[a-z-]+'); do
  grep -qE -- "^ +(-q, |-h, )?$opt( |$)" <<<"$options" || fail "global option $opt is not described"
done

# Each command path: its heading, its summary and its own options (those its help lists beyond
# the global ones), all within its own subsection.
globals=$("$vmr" --help | sed -n '/^options:/,$p' | grep -oE -- '--[a-z-]+' | sort)
commands=$(section COMMANDS)
check_path() {
  local help heading summary own body
  help=$("$vmr" "$@" --help)
  heading=$(head -n1 <<<"$help" | sed 's/^usage: //')
  summary=$(sed -n 3p <<<"$help")
  body=$(awk -v h="   $heading" '$0 == h { on = 1; next } /^   vmr / { on = 0 } on' <<<"$commands")
  if [ -z "$body" ]; then
    fail "no subsection '$heading'"
    return
  fi
  # Compared as running text: the formatter may wrap and justify it.
  has "$summary" "$(tr '\n' ' ' <<<"$body" | tr -s ' ')" || fail "'$heading' lacks its summary '$summary'"
  own=$(sed -n '/^options:/,$p' <<<"$help" | grep -oE -- '^  --[a-z-]+' | sed 's/^  //' | sort | comm -23 - <(echo "$globals"))
  for opt in $own; do
    grep -qE -- "^ +$opt( |$)" <<<"$body" || fail "'$heading' does not describe $opt"
  done
}
count=0
for c in $("$vmr" --help | sed -n '/^commands:/,/^$/p' | awk 'NR > 1 && NF { print $1 }'); do
  check_path "$c"
  count=$((count + 1))
  for s in $("$vmr" "$c" --help | sed -n '/^commands:/,/^$/p' | awk 'NR > 1 && NF { print $1 }'); do
    check_path "$c" "$s"
    count=$((count + 1))
  done
done
[ "$count" -ge 20 ] || fail "only $count command paths found in vmr --help"

if ((failures)); then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "ok: manual page ($count command paths)"
