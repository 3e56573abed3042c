#!/usr/bin/env bash
# Folds what a campaign of scripts/fuzz.sh found into the seed corpus of a target.
#
#   scripts/fuzz-merge.sh TARGET|all
#
# AFL++'s afl-cmin picks, from the campaign's queue in build-fuzz/findings/<target>/ and the
# current seeds, the smallest inputs that still reach every edge seen. They replace the inputs of
# earlier merges in fuzz/corpus/<target>/ (named by their SHA-1); the named seeds (fixtures and
# `regress-*` inputs) always stay.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -ne 1 ]; then
  echo "usage: scripts/fuzz-merge.sh TARGET|all" >&2
  exit 2
fi
if ! command -v afl-cmin >/dev/null; then
  echo "afl-cmin not found: install the afl++ package" >&2
  exit 1
fi

source scripts/fuzz-targets.sh "$1"

build=build-fuzz
# afl-cmin refuses to work under /tmp, so its scratch space lives in the build folder.
scratch=$build/merge
for t in "${targets[@]}"; do
  queue=$build/findings/$t/default/queue
  if [ ! -d "$queue" ]; then
    echo "$t: no campaign found in $queue (run scripts/fuzz.sh $t SECONDS first)" >&2
    exit 1
  fi
  rm -rf "$scratch"
  mkdir -p "$scratch/in"
  cp "$queue"/id:* "$scratch/in/"
  cp fuzz/corpus/"$t"/* "$scratch/in/"
  AFL_SKIP_BIN_CHECK=1 afl-cmin -i "$scratch/in" -o "$scratch/out" -m none -t 5000 \
    -- "$build/fuzz/fuzz_$t" >"$scratch/cmin.log" 2>&1 || {
      tail -20 "$scratch/cmin.log" >&2
      exit 1
    }
  # Named seeds (fixtures, regress-*) always stay; the SHA-1-named inputs of earlier merges are
  # replaced by this minimised set, so the corpus does not grow with every campaign.
  declare -A chosen=() named=()
  for f in "$scratch"/out/*; do chosen[$(sha1sum <"$f" | cut -d' ' -f1)]=$f; done
  removed=0
  for f in fuzz/corpus/"$t"/*; do
    name=$(basename "$f")
    if [[ $name =~ ^[0-9a-f]{40}$ ]]; then
      if [ -z "${chosen[$name]:-}" ]; then
        rm "$f"
        removed=$((removed + 1))
      fi
    else
      named[$(sha1sum <"$f" | cut -d' ' -f1)]=1
    fi
  done
  added=0
  for sum in "${!chosen[@]}"; do
    [ -n "${named[$sum]:-}" ] && continue
    [ -e fuzz/corpus/"$t"/"$sum" ] && continue
    cp "${chosen[$sum]}" fuzz/corpus/"$t"/"$sum"
    added=$((added + 1))
  done
  unset chosen named
  echo "$t: $added inputs added, $removed dropped, $(ls fuzz/corpus/"$t" | wc -l) in the corpus"
done
rm -rf "$scratch"
