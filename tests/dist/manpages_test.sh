#!/usr/bin/env bash
# The three manual pages as a reader meets them: groff and man-db find nothing to warn about, no
# word is hyphenated and no option runs into its text at common widths, each page is dated and
# versioned, and each one covers what it must: vmr(1) its examples, proxy and certificate
# variables and cross references; vmr-local(1) every option of `vmr-local --help`, its files, its
# workers and its development loop;
# velmora.yaml(5) every section of docs/manifest.md, the text it is made from.
#
# usage: manpages_test.sh SHARE_DIR VMR VMR_LOCAL MANIFEST_MD
set -uo pipefail

share=$(realpath "$1") vmr=$(realpath "$2") vmr_local=$(realpath "$3") manifest_md=$(realpath "$4")
if ! command -v man >/dev/null || ! command -v groff >/dev/null; then
  echo "SKIP: man-db or groff is not installed"
  exit 77
fi

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
export LC_ALL=C.UTF-8
has() { grep -qF -- "$1" <<<"$2"; }
section() { awk -v s="$1" '$0 == s { on = 1; next } /^[A-Z][A-Z ]*$/ { on = 0 } on' <<<"$2"; }

vmr_page=$share/man/man1/vmr.1
local_page=$share/man/man1/vmr-local.1
manifest_page=$share/man/man5/velmora.yaml.5
version=$("$vmr" --version | sed 's/^vmr //')

for page in "$vmr_page" "$local_page" "$manifest_page"; do
  name=$(basename "$page")
  [ -f "$page" ] || { fail "$name is missing"; continue; }
  for width in 80 64; do
    warnings=$(MANWIDTH=$width man --warnings -l "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "$name at $width columns: man --warnings reported: $warnings"
    text=$(MANWIDTH=$width man -l "$page" 2>/dev/null)
    # A hyphen that groff inserted (U+2010 at the end of a line) splits a word or a command name.
    hyphenated=$(grep -E $'\u2010$' <<<"$text")
    [ -z "$hyphenated" ] || fail "$name at $width columns hyphenates: $hyphenated"
  done
  # Every option tag fits the indent of its paragraph, so it never runs into its text: after
  # ".TP N" (in ens, one character each) the tag, as printed, is shorter than N.
  narrow=$(awk '
    /^\.TP/ { width = ($2 == "" ? 7 : $2 + 0); getline tag
      plain = tag; gsub(/\\f[BIRP]/, "", plain); gsub(/\\-/, "-", plain)
      if (plain ~ /^-/ && length(plain) >= width) print plain " (indent " width ")" }' "$page")
  [ -z "$narrow" ] || fail "$name: option tags wider than their indent: $narrow"
  footer=$(MANWIDTH=80 man -l "$page" 2>/dev/null | tail -n1)
  grep -qE "vmr $version +[0-9]{4}-[0-9]{2}-[0-9]{2} " <<<"$footer" || fail "$name footer lacks version and date: '$footer'"
done

text=$(MANWIDTH=80 man -l "$vmr_page" 2>/dev/null)
examples=$(section EXAMPLES "$text")
for want in "vmr init" "vmr deploy --wait" "VELMORA_TOKEN" "vmr tokens create" "| jq" "vmr secrets set" "< "; do
  has "$want" "$examples" || fail "vmr(1) EXAMPLES lack '$want'"
done
environment=$(section ENVIRONMENT "$text")
for var in HTTPS_PROXY https_proxy HTTP_PROXY ALL_PROXY NO_PROXY SSL_CERT_FILE SSL_CERT_DIR CURL_CA_BUNDLE; do
  grep -qE "(^|[ ,])$var(,|$)" <<<"$environment" || fail "vmr(1) ENVIRONMENT lacks $var"
done
see_also=$(section "SEE ALSO" "$text")
for ref in "velmora.yaml(5)" "vmr-local(1)"; do
  has "$ref" "$see_also" || fail "vmr(1) SEE ALSO lacks $ref"
done
# How the commands that read input or ask for confirmation do so.
commands=$(section COMMANDS "$text" | tr '\n' ' ' | tr -s ' ')
for want in "from the first line of standard input" "from all of standard input" "--yes is required"; do
  has "$want" "$commands" || fail "vmr(1) COMMANDS lack '$want'"
done

text=$(MANWIDTH=80 man -l "$local_page" 2>/dev/null)
options=$(section OPTIONS "$text")
for opt in $("$vmr_local" --help | sed -n '/^Options:/,/^$/p' | grep -oE -- '^  (-h, )?--[a-z-]+' | sed 's/^  //;s/^-h, //'); do
  grep -qE -- "^ +(-h, )?$opt( |$)" <<<"$options" || fail "vmr-local(1) does not describe $opt"
done
has "vmr login --base-url" "$(section EXAMPLES "$text")" || fail "vmr-local(1) does not show the login"
# The page tells what the service runs and keeps: workers in Node.js and their files.
files=$(section FILES "$text")
for want in DIR/personal-token DIR/state.db DIR/secrets.key DIR/runtime/workers/ DIR/runtime/data/; do
  has "$want" "$files" || fail "vmr-local(1) FILES lack $want"
done
description=$(section DESCRIPTION "$text" | tr '\n' ' ' | tr -s ' ')
for want in "Node.js" "ES module" "export default { fetch(request, env, ctx)" "docs/local-runtime.md"; do
  has "$want" "$description" || fail "vmr-local(1) DESCRIPTION lacks '$want'"
done
has "Nothing is run" "$text" && fail "vmr-local(1) still says that nothing is run"
# ...and the development loop: its form of the command line and what it does.
has "vmr-local dev [DIR]" "$(section SYNOPSIS "$text" | tr -s ' ')" || fail "vmr-local(1) SYNOPSIS lacks the dev form"
loop=$(section "DEVELOPMENT LOOP" "$text" | tr '\n' ' ' | tr -s ' ')
for want in "vmr-local-dev" "+dirty" "FILE:LINE:COLUMN" "Ctrl+C" "credentials are never read or written"; do
  has "$want" "$loop" || fail "vmr-local(1) DEVELOPMENT LOOP lacks '$want'"
done

text=$(MANWIDTH=80 man -l "$manifest_page" 2>/dev/null)
head -n1 <<<"$text" | grep -q '^VELMORA.YAML(5)' || fail "the manifest page is not VELMORA.YAML(5)"
while IFS= read -r heading; do
  want=$(tr '[:lower:]' '[:upper:]' <<<"$heading")
  grep -qxF -- "$want" <<<"$text" || fail "velmora.yaml(5) lacks the section '$want'"
done < <(sed -n 's/^## //p' "$manifest_md")
for kind in "database, kv" queue bucket worker; do
  grep -qxF -- "   $kind" <<<"$text" || fail "velmora.yaml(5) lacks the subsection '$kind'"
done

if ((failures)); then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "ok: vmr(1), vmr-local(1) and velmora.yaml(5)"
