#!/usr/bin/env bash
# scripts/fuzz.sh [SECONDS] [TARGET...]: builds the libFuzzer targets with clang
# (AddressSanitizer + UBSan) into build-fuzz and runs each for SECONDS (default
# 60) from its committed seeds in fuzz/corpus/<target>/. New inputs go to
# build-fuzz/corpus/<target>/, crashes to build-fuzz/crashes/<target>/.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/deps.sh" fuzz
seconds=${1:-60}
shift $(( $# > 0 ? 1 : 0 ))
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(config_fuzz pull_line_fuzz lsof_fuzz bridge_message_fuzz)
out=$here/build-fuzz
CC=clang CXX=clang++ cmake -S "$here" -B "$out" -G Ninja -DLARKSPUR_FUZZ=ON -DLARKSPUR_SANITIZE=address \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLARKSPUR_TESTS=OFF -DLARKSPUR_BENCH=OFF >/dev/null
cmake --build "$out" --target "${targets[@]}"
status=0
for target in "${targets[@]}"; do
  mkdir -p "$out/corpus/$target" "$out/crashes/$target"
  max_len=65536
  # Bridge messages up to their size limit, so that nesting reaches past any stack.
  [ "$target" = bridge_message_fuzz ] && max_len=1048576
  echo "== $target: ${seconds}s, inputs up to $max_len bytes"
  # New inputs land in the first folder; the committed seeds stay as they are.
  if ! "$out/fuzz/$target" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -print_final_stats=1 \
      -artifact_prefix="$out/crashes/$target/" "$out/corpus/$target" "$here/fuzz/corpus/$target"; then
    echo "!! $target found a crash: see $out/crashes/$target/"
    status=1
  fi
done
exit $status
