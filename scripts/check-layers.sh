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
  # Any spelling the compiler takes: blanks around "#", and <> as well as ""
  # (src/ is on the include path, so <main/x.h> reaches main/x.h too).
  while IFS=: read -r file line include; do
    target=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]([^/">]+)\/.*/\1/' <<<"$include")
    # <sys/stat.h>, <gtk/gtk.h> and the like are no layer of ours.
    [[ $include == *'<'* && -z "${allowed[$target]+set}" ]] && continue
    if [[ " ${allowed[$folder]} " != *" $target "* ]]; then
      echo "src/$file:$line: $folder includes $target, a folder above its own: $include"
      status=1
    fi
  done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<][^/">]+/' "$folder" --include='*.h' --include='*.cpp')
done
exit $status
