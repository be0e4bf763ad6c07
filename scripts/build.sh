#!/usr/bin/env bash
# scripts/build.sh DIR [SANITIZER] [TARGET...]: configures and builds into DIR.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; sanitize=${2:-}; shift $(( $# > 1 ? 2 : 1 ))
cmake -S "$here" -B "$here/$dir" -G Ninja -DLARKSPUR_SANITIZE="$sanitize" >/dev/null
if [ $# -gt 0 ]; then
  cmake --build "$here/$dir" --target "$@"
else
  cmake --build "$here/$dir"
fi
