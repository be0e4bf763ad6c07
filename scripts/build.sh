#!/usr/bin/env bash
# scripts/build.sh DIR [SANITIZER] [-DNAME=VALUE...] [TARGET...]: configures
# and builds into DIR. The -D settings go to CMake (kept in DIR for later runs).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; sanitize=${2:-}; shift $(( $# > 1 ? 2 : 1 ))
settings=(); targets=()
for arg in "$@"; do
  case $arg in
    -D*) settings+=("$arg") ;;
    *) targets+=("$arg") ;;
  esac
done
cmake -S "$here" -B "$here/$dir" -G Ninja -DLARKSPUR_SANITIZE="$sanitize" "${settings[@]}" >/dev/null
if [ ${#targets[@]} -gt 0 ]; then
  cmake --build "$here/$dir" --target "${targets[@]}"
else
  cmake --build "$here/$dir"
fi
