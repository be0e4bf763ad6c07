#!/usr/bin/env bash
# scripts/check-layers.sh: fails when a file under src/ includes a header of
# a folder that stands above its own. Each folder and what it may include:
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
declare -A allowed=(
  [platform]="platform"
  [context]="context platform"
  [shell]="shell context platform"
  [core]="core platform"
  [runtime]="runtime core platform"
  [main]="main runtime core context platform"
)
status=0
cd "$here/src"
for folder in */; do
  folder=${folder%/}
  if [ -z "${allowed[$folder]+set}" ]; then
    echo "src/$folder: a folder without a place among the layers (scripts/check-layers.sh)"
    status=1
    continue
  fi
  while IFS=: read -r file line include; do
    target=$(sed -E 's/^#include "([^/"]+)\/.*/\1/' <<<"$include")
    if [[ " ${allowed[$folder]} " != *" $target "* ]]; then
      echo "src/$file:$line: $folder includes $target, a folder above its own: $include"
      status=1
    fi
  done < <(grep -rnE '^#include "[^/"]+/' "$folder" --include='*.h' --include='*.cpp' | sed -E 's/^([^:]+):([0-9]+):/\1:\2:/')
done
exit $status
