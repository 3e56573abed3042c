# Sourced by the fuzz scripts: sets `targets` to the fuzz targets that $1 names ("all", or one
# target), or ends the script with a usage error. Every target has a seed corpus folder of its
# name under fuzz/corpus/.
targets=()
for d in fuzz/corpus/*/; do targets+=("$(basename "$d")"); done
if [ "$1" != all ]; then
  if [ ! -d "fuzz/corpus/$1" ]; then
    echo "unknown target $1; targets: ${targets[*]}" >&2
    exit 2
  fi
  targets=("$1")
fi
